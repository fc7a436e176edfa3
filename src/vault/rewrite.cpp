// Link rewriting after a rename or move (declared in links.h).
#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "netutil/url.h"
#include "vault/links.h"
#include "vault/paths.h"
#include "vault/write.h"

namespace velmora::vault {

namespace {

struct Move {
  std::string oldRel, newRel, oldNoExt, newNoExt, oldBase, newBase;
  std::string oldRelLow, oldNoExtLow, oldBaseLow;
};

std::string lower(std::string_view s) { return base::ToLower(s); }
std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string lastSeg(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}
std::string norm(const std::string& p) {
  std::string s = base::ReplaceAll(p, "\\", "/");
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

// Rewrites the matches of one link grammar in line; find gives [begin, end) of each match.
template <class Rewrite>
std::string rewriteWiki(const std::string& line, const Rewrite& fn, bool* matched) {
  std::string out;
  size_t i = 0, last = 0;
  while (i < line.size()) {
    size_t j = i + (line[i] == '!' ? 1 : 0);
    if (line.compare(j, 2, "[[") == 0) {
      size_t k = j + 2;
      while (k < line.size() && line[k] != '[' && line[k] != ']' && line[k] != '\r' && line[k] != '\n') ++k;
      if (k > j + 2 && line.compare(k, 2, "]]") == 0) {
        std::string repl;
        if (fn(j > i, line.substr(j + 2, k - j - 2), &repl)) {
          *matched = true;
          out += line.substr(last, i - last) + repl;
          last = k + 2;
        }
        i = k + 2;
        continue;
      }
    }
    ++i;
  }
  return out + line.substr(last);
}

template <class Rewrite>
std::string rewriteMarkdown(const std::string& line, const Rewrite& fn, bool* matched) {
  std::string out;
  size_t i = 0, last = 0;
  while (i < line.size()) {
    size_t j = i + (line[i] == '!' ? 1 : 0);
    if (j < line.size() && line[j] == '[') {
      size_t k = line.find(']', j + 1);
      if (k != std::string::npos && k + 1 < line.size() && line[k + 1] == '(') {
        size_t m = k + 2;
        while (m < line.size() && line[m] != ')' && line[m] != '\r' && line[m] != '\n') ++m;
        if (m > k + 2 && m < line.size() && line[m] == ')') {
          std::string repl;
          if (fn(j > i, line.substr(j + 1, k - j - 1), line.substr(k + 2, m - k - 2), &repl)) {
            *matched = true;
            out += line.substr(last, i - last) + repl;
            last = m + 1;
          }
          i = m + 1;
          continue;
        }
      }
    }
    ++i;
  }
  return out + line.substr(last);
}

}  // namespace

int RewriteLinksOnRename(const std::string& root, const std::vector<RenamedNote>& pairs) {
  if (pairs.empty() || !StatIsDir(root)) return 0;
  std::vector<Move> moves;
  for (const auto& p : pairs) {
    Move m;
    m.oldRel = norm(p.oldRel);
    m.newRel = norm(p.newRel);
    if (m.oldRel.empty() || m.newRel.empty() || m.oldRel == m.newRel) continue;
    m.oldNoExt = StripMarkdownExt(m.oldRel);
    m.newNoExt = StripMarkdownExt(m.newRel);
    m.oldBase = lastSeg(m.oldNoExt);
    m.newBase = lastSeg(m.newNoExt);
    m.oldRelLow = lower(m.oldRel);
    m.oldNoExtLow = lower(m.oldNoExt);
    m.oldBaseLow = lower(m.oldBase);
    moves.push_back(std::move(m));
  }
  if (moves.empty()) return 0;
  LinkIndex idx = LinkIndex::Build(root);
  int written = 0;
  for (const auto& note : idx.notes) {
    size_t slash = note.path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : note.path.substr(0, slash);
    bool inFolder = !folder.empty() && folder != ".";
    auto wiki = [&](bool embed, const std::string& innerIn, std::string* repl) {
      std::string inner = innerIn, alias, heading;
      if (size_t bar = inner.find('|'); bar != std::string::npos) {
        alias = inner.substr(bar);
        inner = inner.substr(0, bar);
      }
      if (size_t hash = inner.find('#'); hash != std::string::npos) {
        heading = inner.substr(hash);
        inner = inner.substr(0, hash);
      }
      std::string target = trim(base::ReplaceAll(inner, "\\", "/"));
      bool pathStyle = target.find('/') != std::string::npos;
      std::string bang = embed ? "!" : "";
      for (const auto& m : moves) {
        if (pathStyle) {
          std::string rootForm = lower(StripMarkdownExt(CleanFromRoot(target)));
          std::string folderForm = inFolder ? lower(StripMarkdownExt(CleanFromRoot(folder + "/" + target))) : "";
          if (rootForm == m.oldNoExtLow || (inFolder && folderForm == m.oldNoExtLow)) {
            *repl = bang + "[[" + m.newNoExt + heading + alias + "]]";
            return true;
          }
        } else if (lower(StripMarkdownExt(target)) == m.oldBaseLow) {
          *repl = bang + "[[" + m.newBase + heading + alias + "]]";
          return true;
        }
      }
      return false;
    };
    auto md = [&](bool embed, const std::string& text, const std::string& destIn, std::string* repl) {
      std::string dest = trim(destIn);
      std::string ld = lower(dest);
      if (ld.starts_with("http://") || ld.starts_with("https://") || dest.starts_with("#")) return false;
      std::string anchor;
      if (size_t hash = dest.find('#'); hash != std::string::npos) {
        anchor = dest.substr(hash);
        dest = dest.substr(0, hash);
      }
      std::string decoded;
      if (netutil::PathUnescape(dest, &decoded)) dest = decoded;
      std::string slashed = base::ReplaceAll(dest, "\\", "/");
      std::string rootForm = CleanFromRoot(slashed);
      std::string relForm = inFolder && !slashed.starts_with("/") ? CleanFromRoot(folder + "/" + slashed) : rootForm;
      for (const auto& m : moves) {
        if (lower(rootForm) != m.oldRelLow && lower(relForm) != m.oldRelLow) continue;
        std::string nd = m.newRel;
        if (inFolder && nd.starts_with(folder + "/")) nd = nd.substr(folder.size() + 1);
        *repl = std::string(embed ? "!" : "") + "[" + text + "](" + nd + anchor + ")";
        return true;
      }
      return false;
    };
    auto lines = base::Split(idx.content.at(note.path), "\n");
    bool matched = false, fence = false;
    for (auto& line : lines) {
      if (IsFence(line)) {
        fence = !fence;
        continue;
      }
      if (fence) continue;
      line = rewriteWiki(line, wiki, &matched);
      line = rewriteMarkdown(line, md, &matched);
    }
    if (!matched) continue;
    if (WriteVaultFile(root, std::filesystem::path(root) / note.path, base::Join(lines, "\n"))) ++written;
  }
  return written;
}

}  // namespace velmora::vault
