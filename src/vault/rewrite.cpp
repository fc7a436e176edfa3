// Link rewriting after a rename or move (declared in links.h).
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "vault/links.h"
#include "vault/paths.h"
#include "vault/warm_index.h"
#include "vault/write.h"

namespace velmora::vault {

namespace {

// One rename in the forms that links are compared with and written in. For "Work/Plan.md",
// oldNoExt is "Work/Plan", oldBase is "Plan" and oldBaseLow is "plan". The Low fields serve
// matching only; what is written comes from the new fields, with their case kept.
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
// Unlike the guards' slash rule, this keeps blanks at the ends of a name.
std::string norm(const std::string& p) {
  std::string s = base::ReplaceAll(p, "\\", "/");
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

// A Markdown destination written again in the encoding it was found in: what a bare destination
// cannot hold (blanks, parentheses, angle brackets, "#") is always escaped, except blanks the
// link already held raw; "%" when the link was percent-encoded; other bytes above ASCII when the
// link had such bytes encoded.
struct DestEncoding {
  bool escaped = false, escapedNonAscii = false, rawBlank = false;
};
// "a%20b" sets escaped only, since 0x20 is below 0x80; "%E4" sets escapedNonAscii too. A "%"
// without two hex digits after it counts for nothing.
DestEncoding encodingOf(const std::string& dest) {
  DestEncoding e;
  e.rawBlank = dest.find(' ') != std::string::npos;
  for (size_t i = 0; i + 2 < dest.size(); ++i) {
    if (dest[i] != '%' || !std::isxdigit(static_cast<unsigned char>(dest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(dest[i + 2])))
      continue;
    e.escaped = true;
    // Both digits were tested above, so stoi cannot throw here.
    if (std::stoi(dest.substr(i + 1, 2), nullptr, 16) >= 0x80) e.escapedNonAscii = true;
  }
  return e;
}
std::string encodeDest(const std::string& path, const DestEncoding& e) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // The unsigned value is needed for the range tests and for the table index below; a plain char
    // above 0x7F may be negative.
    auto c = static_cast<unsigned char>(ch);
    // For the new name "my plan#1.md", a link without raw blanks gets "my%20plan%231.md", and one
    // that had them gets "my plan%231.md".
    bool esc = c < 0x20 || c == 0x7f || c == '(' || c == ')' || c == '<' || c == '>' || c == '#' ||
               (c == ' ' && !e.rawBlank) || (c == '%' && e.escaped) || (c >= 0x80 && e.escapedNonAscii);
    if (esc) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// The rewriters find links in the line with its inline code blanked out (as the link index
// reads it), so an example written in backticks is never changed, and cut the link's parts from
// the line itself.
template <class Rewrite>
std::string rewriteWiki(const std::string& line, const Rewrite& fn, bool* matched) {
  // Offsets found in scan are used to cut from line, so the masked copy must keep the length of
  // the line.
  const std::string scan = MaskInlineCode(line);
  std::string out;
  size_t i = 0, last = 0;
  while (i < scan.size()) {
    // j is the opening bracket and i the start of the whole link; j > i therefore means an embed
    // with a leading "!".
    size_t j = i + (scan[i] == '!' ? 1 : 0);
    if (j + 1 < scan.size() && scan[j] == '[' && scan[j + 1] == '[') {
      // In "see [[Plan]]" the link starts at 4, k runs from 6 to 10, and the inner text is the 4
      // bytes between. Stopping at either bracket means that an inner text holding one is not
      // taken as a link.
      size_t k = j + 2;
      while (k < scan.size() && scan[k] != '[' && scan[k] != ']' && scan[k] != '\r' && scan[k] != '\n') ++k;
      // Empty brackets are no link. A k at the end of the line is allowed in compare and simply
      // does not match.
      if (k > j + 2 && scan.compare(k, 2, "]]") == 0) {
        std::string repl;
        if (fn(j > i, line.substr(j + 2, k - j - 2), &repl)) {
          *matched = true;
          out += line.substr(last, i - last) + repl;
          last = k + 2;
        }
        // Goes past the link whether or not it was rewritten. A refused one stays in the text
        // because last has not moved, and the next copy from last includes it.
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
  const std::string scan = MaskInlineCode(line);
  std::string out;
  size_t i = 0, last = 0;
  while (i < scan.size()) {
    size_t j = i + (scan[i] == '!' ? 1 : 0);
    if (j < scan.size() && scan[j] == '[') {
      size_t k = scan.find(']', j + 1);
      if (k != std::string::npos && k + 1 < scan.size() && scan[k + 1] == '(') {
        // The destination ends at the first ")". This is why encodeDest escapes parentheses: a raw
        // one in a new name would cut the link short when it is read again.
        size_t m = k + 2;
        while (m < scan.size() && scan[m] != ')' && scan[m] != '\r' && scan[m] != '\n') ++m;
        // In "[a](b.md)" k is 2 and m runs from 4 to 8, which gives "b.md". An empty destination,
        // or one not closed on this line, is left alone.
        if (m > k + 2 && m < scan.size() && scan[m] == ')') {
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

// Every link a move matches ends in the moved note's base name as written (lower-cased), unless a
// Markdown destination percent-encodes it: a note holding neither cannot need a rewrite.
bool mayLinkTo(const std::string& text, const WarmIndex& warm, size_t i, const std::vector<Move>& moves) {
  // A destination such as "Pl%61n.md" means "Plan.md" but does not contain "plan", so a note with
  // escapes cannot be ruled out by its text.
  if (warm.HasPercent(i)) return true;
  // Declared outside the expression because folded may refer to it until the search is done.
  std::string unicodeLower;
  const std::string& folded = warm.Ascii(i) ? warm.LowerAscii(i) : (unicodeLower = lower(text));
  return std::any_of(moves.begin(), moves.end(),
                     [&](const Move& m) { return FindText(folded, m.oldBaseLow) != std::string::npos; });
}

// The same for one line of an all-ASCII note (a link never spans lines), folded being the line
// lower-cased; a ".." can lead a link through names other than the one it ends in.
bool lineMayLinkTo(std::string_view line, std::string_view folded, const std::vector<Move>& moves) {
  if (line.find('%') != std::string_view::npos || line.find("..") != std::string_view::npos) return true;
  return std::any_of(moves.begin(), moves.end(),
                     [&](const Move& m) { return FindText(folded, m.oldBaseLow) != std::string_view::npos; });
}

}  // namespace

// Returns the number of notes written, not of links changed. Each note is read from the index,
// rebuilt line by line in memory, and written only when a link in it matched a move.
int RewriteLinksOnRename(const std::string& root, const std::vector<RenamedNote>& pairs) {
  if (pairs.empty() || !StatIsDir(root)) return 0;
  std::vector<Move> moves;
  for (const auto& p : pairs) {
    Move m;
    m.oldRel = norm(p.oldRel);
    m.newRel = norm(p.newRel);
    // The comparison is case-sensitive, so a rename from "plan.md" to "Plan.md" still counts as a
    // move.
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
  WarmIndex warm = WarmIndex::Of(root);
  const LinkIndex& idx = warm.Index();
  // Declared before the batch that is built on it, and so destroyed after it.
  const base::ResolvedRoot guard(root);
  VaultWriteBatch batch(guard);
  int written = 0;
  for (size_t ni = 0; ni < idx.notes.size(); ++ni) {
    const NoteInfo& note = idx.notes[ni];
    const std::string& text = idx.content.at(note.path);
    if (!mayLinkTo(text, warm, ni, moves)) continue;
    size_t slash = note.path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : note.path.substr(0, slash);
    bool inFolder = !folder.empty() && folder != ".";
    auto wiki = [&](bool embed, const std::string& innerIn, std::string* repl) {
      std::string inner = innerIn, alias, heading;
      // The alias is cut before the heading, so a "#" inside the alias stays there:
      // "Plan#Goals|see #1" splits into "Plan", "#Goals" and "|see #1". Each part keeps its
      // separator and can be appended again unchanged.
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
      // A link that names the note with its extension keeps naming it so.
      bool withExt = StripMarkdownExt(target).size() != target.size();
      for (const auto& m : moves) {
        // The extension comes from the new path: a link to "Plan.md" whose note became
        // "Plan.markdown" gets ".markdown".
        std::string ext = withExt ? m.newRel.substr(m.newNoExt.size()) : "";
        if (pathStyle) {
          std::string rootForm = lower(StripMarkdownExt(CleanFromRoot(target)));
          // In a note in "work", the target "sub/Plan" may mean "sub/Plan" from the root or
          // "work/sub/Plan", so both are tried. Either way the new link is written from the root.
          std::string folderForm = inFolder ? lower(StripMarkdownExt(CleanFromRoot(folder + "/" + target))) : "";
          if (rootForm == m.oldNoExtLow || (inFolder && folderForm == m.oldNoExtLow)) {
            *repl = bang + "[[" + m.newNoExt + ext + heading + alias + "]]";
            return true;
          }
        } else if (lower(StripMarkdownExt(target)) == m.oldBaseLow) {
          *repl = bang + "[[" + m.newBase + ext + heading + alias + "]]";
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
      // Cut before decoding, so an encoded "#" in a file name is not taken for an anchor:
      // "a%23b.md#top" splits into "a%23b.md" and "#top".
      if (size_t hash = dest.find('#'); hash != std::string::npos) {
        anchor = dest.substr(hash);
        dest = dest.substr(0, hash);
      }
      // Read before the decoding that would remove the evidence, and after the anchor is cut, so
      // escapes in the anchor have no say.
      DestEncoding enc = encodingOf(dest);
      std::string decoded;
      // If decoding fails, the destination is taken literally and its "%" signs are not treated as
      // an encoding to carry over.
      if (netutil::PathUnescape(dest, &decoded)) dest = decoded;
      else enc.escaped = enc.escapedNonAscii = false;
      std::string slashed = base::ReplaceAll(dest, "\\", "/");
      std::string rootForm = CleanFromRoot(slashed);
      // A leading "/" ties the destination to the root, so the folder form is not tried for it.
      std::string relForm = inFolder && !slashed.starts_with("/") ? CleanFromRoot(folder + "/" + slashed) : rootForm;
      for (const auto& m : moves) {
        // Compared with the extension, unlike wiki links: "[x](Plan)" does not match a move of
        // "Plan.md".
        if (lower(rootForm) != m.oldRelLow && lower(relForm) != m.oldRelLow) continue;
        std::string nd = m.newRel;
        // From a note in "work", "work/old/Plan.md" is written as "old/Plan.md". A target outside
        // that folder keeps its path from the root, a form the match above accepts too.
        if (inFolder && nd.starts_with(folder + "/")) nd = nd.substr(folder.size() + 1);
        *repl = std::string(embed ? "!" : "") + "[" + text + "](" + encodeDest(nd, enc) + anchor + ")";
        return true;
      }
      return false;
    };
    // Only ASCII text keeps its byte offsets when lower-cased, and the line filter below cuts the
    // folded line at the same offset. For other notes the filter is skipped.
    const std::string* folded = warm.Ascii(ni) ? &warm.LowerAscii(ni) : nullptr;
    std::string out;
    out.reserve(text.size() + 64);
    bool matched = false, fence = false;
    for (size_t at = 0;;) {
      size_t e = text.find('\n', at);
      std::string_view view(text.data() + at, (e == std::string::npos ? text.size() : e) - at);
      // A fence line flips the state and is copied as it is; lines between two fences are copied
      // without a search for links.
      if (IsFence(view)) {
        fence = !fence;
        out += view;
      } else if (!fence && view.find('[') != std::string_view::npos &&  // every link starts with "["
                 (!folded || lineMayLinkTo(view, std::string_view(*folded).substr(at, view.size()), moves))) {
        // The Markdown pass works on the result of the wiki pass, so one line can have links of
        // both kinds changed. matched is shared and stays set for the rest of the note.
        std::string line = rewriteWiki(std::string(view), wiki, &matched);
        out += rewriteMarkdown(line, md, &matched);
      } else {
        out += view;
      }
      // Leaving before the "\n" is added keeps a last line without a line end as it was.
      if (e == std::string::npos) break;
      out += '\n';
      at = e + 1;
    }
    if (!matched) continue;
    // A failed write is not counted, and the loop goes on with the next note.
    if (batch.Write(std::filesystem::path(root) / note.path, out)) ++written;
  }
  batch.Finish();
  return written;
}

}  // namespace velmora::vault
