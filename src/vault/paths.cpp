/*
 * Turns vault-relative text from a request into a checked path, and holds the rules for file
 * kinds, titles and new folders. The guards ResolveNote, ResolveEntry, ResolveAnyFile and
 * ResolveCanvas run the same course: normalizeSlashes, refusals on the raw text, cleanRel,
 * escapes, rules on the extension or the elements, then joinInside, which adds the link test. The
 * order matters, as the later tests rely on "." and ".." being folded already. MakeFolders works
 * apart from the guards and records what it made in a NewFolders, whose destructor removes those
 * folders again unless they were kept.
 */
#include "vault/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"

namespace velmora::vault {

namespace {

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends(std::string_view s, std::string_view p) { return s.ends_with(p); }

// Built once, on the first call. Keys are lower-case and have no dot, so a lookup must go through
// LowerExt first.
const std::map<std::string, std::string>& kindTable() {
  static const std::map<std::string, std::string> t = [] {
    std::map<std::string, std::string> m;
    auto add = [&](const char* kind, std::initializer_list<const char*> exts) {
      // An extension listed under two kinds would silently take the later one.
      for (const char* e : exts) m[e] = kind;
    };
    // "file" means Markdown only; the note count of the vault tree relies on that.
    add("file", {"md", "markdown"});
    add("canvas", {"canvas"});
    add("text", {"txt", "log", "csv", "tsv", "json", "xml", "yml", "yaml", "toml", "ini", "conf", "sql", "htm",
                 "html", "css", "js", "jsx", "ts", "tsx", "py", "sh", "go"});
    add("image", {"png", "jpg", "jpeg", "gif", "bmp", "ico", "svg", "webp", "avif"});
    add("video", {"mp4", "mov", "mkv", "m4v", "ogv", "webm"});
    add("audio", {"mp3", "wav", "ogg", "aac", "m4a", "opus", "flac"});
    add("pdf", {"pdf"});
    return m;
  }();
  return t;
}

// Blanks go before the leading slashes, so " /a/b" and "\a\b" both become "a/b": an
// absolute-looking path is read as one from the vault root.
std::string normalizeSlashes(std::string_view rel) {
  std::string s = base::ReplaceAll(rel, "\\", "/");
  std::string t(base::TrimSpace(s));
  size_t i = 0;
  while (i < t.size() && t[i] == '/') ++i;
  return t.substr(i);
}

// Lexical cleaning of a relative "/" path; ".." that climbs out is kept at the front.
std::string cleanRel(std::string_view p) {
  std::vector<std::string> out;
  for (auto& part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" pushes "a", pops it, then keeps the second ".." and gives "../b", which
      // escapes() refuses. Popping an earlier ".." here would turn "../.." into "." and hide the
      // climb.
      if (!out.empty() && out.back() != "..") out.pop_back();
      else out.push_back("..");
      continue;
    }
    out.push_back(part);
  }
  if (out.empty()) return ".";
  return base::Join(out, "/");
}

// "." counts as escaping because a guard must name something below the root; ResolveEntry deals
// with the root before it gets here. The slash in "../" lets a name such as "..a" through.
bool escapes(const std::string& cleaned) {
  return cleaned == "." || cleaned == ".." || starts(cleaned, "../") || starts(cleaned, "/");
}

const char* kOutside = "不允许访问文章库目录之外的路径";
const char* kOutsideLink = "不允许访问文章库目录之外的符号链接";

// Join and the link test shared by the guards: the deepest existing ancestor is resolved, so a
// path whose parent does not exist yet is still checked through the links it does pass.
base::Result<Resolved> joinInside(const fs::path& root, const std::string& cleaned, bool allowRoot) {
  std::error_code ec;
  fs::path absRoot = fs::absolute(root, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  absRoot = base::Clean(absRoot);
  // Must come before the strict test below, which the root itself cannot pass.
  if (cleaned == "." && allowRoot) return Resolved{absRoot, ""};
  auto joined = base::SafeJoin(absRoot, cleaned);
  if (!joined || !base::IsStrictlyWithin(absRoot, *joined)) return base::Fail(BadRequest(kOutside));
  // The test above is lexical only; a link inside the vault that points elsewhere is caught here.
  if (auto st = RecheckInside(absRoot, *joined); !st) return base::Fail(st.error());
  // abs is the joined path, not the link-resolved one, so links on the way are still in it.
  return Resolved{*joined, cleaned};
}

}  // namespace

base::Error BadRequest(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }
base::Error NotFound(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kNotFound); }

std::string LowerExt(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot in a folder name is no extension: "a.b/c" gives "". A name that ends in its dot gives ""
  // too, while ".md" gives "md".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return base::ToLower(name.substr(dot + 1));
}

FileKind ClassifyFileKind(std::string_view name) {
  std::string ext = LowerExt(name);
  auto it = kindTable().find(ext);
  // An unknown extension returns both fields empty, so callers need to test kind alone.
  if (ext.empty() || it == kindTable().end()) return {};
  return {it->second, ext};
}

bool IsMarkdownExt(std::string_view name) {
  std::string e = LowerExt(name);
  return e == "md" || e == "markdown";
}
bool IsCanvasExt(std::string_view name) { return LowerExt(name) == "canvas"; }

// Takes an extension, not a file name. The list stands apart from the kind table, which also has
// "ico", so a new image type has to be considered in both.
bool IsImageExt(std::string_view ext) {
  if (!ext.empty() && ext[0] == '.') ext.remove_prefix(1);
  std::string e = base::ToLower(ext);
  for (const char* x : {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "avif"})
    if (e == x) return true;
  return false;
}

// One extension is removed at most: "a.md.md" becomes "a.md". The cut is measured on the name
// itself, since lower-casing can change the byte length of other letters.
std::string StripMarkdownExt(std::string_view name) {
  std::string low = base::ToLower(name);
  if (ends(low, ".markdown")) return std::string(name.substr(0, name.size() - 9));
  if (ends(low, ".md")) return std::string(name.substr(0, name.size() - 3));
  return std::string(name);
}

// Expects a bare name; slashes are not looked at, so "a.b/c" would give "a".
std::string Basename(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string CRLFToLF(std::string_view s) { return base::ReplaceAll(s, "\r\n", "\n"); }
std::string CRLFToLF(std::string&& s) {
  // A lone CR takes the copying way but stays in the text, as only CR LF pairs are replaced.
  if (s.find('\r') == std::string::npos) return std::move(s);
  return CRLFToLF(std::string_view(s));
}

std::string ExtractTitle(std::string_view content, std::string_view path) {
  // Line by line in place; the "\r" of a CR LF ending goes with the line's trimmed white space.
  for (size_t at = 0; at <= content.size();) {
    size_t e = std::min(content.find('\n', at), content.size());
    std::string_view t = base::TrimSpace(content.substr(at, e - at));
    // The line is trimmed already, so an indented heading counts, while "## x" does not match.
    if (starts(t, "# ")) {
      std::string_view rest = base::TrimSpace(t.substr(2));
      if (!rest.empty()) return std::string(rest);
    }
    at = e + 1;
  }
  // Without a heading, "work\a.b.md" gives "a.b": only the last extension goes.
  std::string p = base::ReplaceAll(path, "\\", "/");
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? last : last.substr(0, dot);
}

std::string MetaKey(const fs::path& abs) {
  // Changing the prefix, the cleaning or the length gives each note a new key, and metadata kept
  // under the old one is no longer found.
  return "vm_" + base::Sha256Hex(base::Clean(abs).string()).substr(0, 24);
}

// Neither side is made absolute, so a relative and an absolute spelling of one folder differ;
// callers bring both to the same form first.
bool SamePath(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t(base::TrimSpace(s));
    return base::Clean(fs::path(base::ReplaceAll(t, "\\", "/"))).string();
  };
  return norm(a) == norm(b);
}

base::Result<fs::path> ResolveInside(const fs::path& root, const fs::path& abs) {
  auto r = base::ResolveWithin(root, abs);
  // Whatever made the resolution fail, the caller gets this one message.
  if (!r) return base::Fail(BadRequest(kOutsideLink));
  return *r;
}

base::Status RecheckInside(const fs::path& root, const fs::path& abs) {
  VTRY(ResolveInside(root, abs));
  return {};
}

base::Status RecheckInside(const base::ResolvedRoot& root, const fs::path& abs, bool* isLink) {
  if (!root.Within(abs, isLink)) return base::Fail(BadRequest(kOutsideLink));
  return {};
}

base::Result<Resolved> ResolveNote(const fs::path& root, std::string_view relIn, bool addExtension) {
  std::string rel = normalizeSlashes(relIn);
  if (rel.empty() || rel == ".") return base::Fail(BadRequest("请指定 Markdown 文件路径"));
  // Refuses drive prefixes such as "C:/x", and with them file names that hold a colon.
  if (rel.find(':') != std::string::npos) return base::Fail(BadRequest("文件路径只能是文章库内的相对路径"));
  if (base::HasControlBytes(rel)) return base::Fail(BadRequest("名称包含非法字符"));
  std::string cleaned = cleanRel(rel);
  if (escapes(cleaned)) return base::Fail(BadRequest(kOutside));
  // Appended after cleaning, so "a/b/.." becomes "a.md". Another extension is kept, not replaced:
  // "x.txt" becomes "x.txt.md".
  if (addExtension && !IsMarkdownExt(cleaned)) cleaned += ".md";
  if (!IsMarkdownExt(cleaned)) return base::Fail(BadRequest("仅支持 .md 或 .markdown 文件"));
  return joinInside(root, cleaned, false);
}

base::Result<Resolved> ResolveEntry(const fs::path& root, std::string_view relIn, bool allowRoot) {
  std::string rel = normalizeSlashes(relIn);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  // Only a path that is blank or "." from the start can stand for the root; "a/.." cleans to "."
  // later and is refused even with allowRoot.
  if (rel.empty() || rel == ".") {
    if (allowRoot) return joinInside(root, ".", true);
    return base::Fail(BadRequest("请指定文章库内的相对路径"));
  }
  if (rel.find(':') != std::string::npos) return base::Fail(BadRequest("路径只能是文章库内的相对路径"));
  std::string cleaned = cleanRel(rel);
  if (escapes(cleaned)) return base::Fail(BadRequest(kOutside));
  for (auto& el : base::Split(cleaned, "/")) {
    // The leading dot test keeps hidden names out at each level, not just the last.
    if (el.empty() || el[0] == '.') return base::Fail(BadRequest("名称无效或不能以点号开头"));
    if (el.find_first_of("<>:\"|?*") != std::string::npos || base::HasControlBytes(el))
      return base::Fail(BadRequest("名称包含非法字符"));
  }
  return joinInside(root, cleaned, false);
}

base::Result<Resolved> ResolveAnyFile(const fs::path& root, std::string_view relIn) {
  std::string rel = normalizeSlashes(relIn);
  if (rel.empty() || rel == ".") return base::Fail(BadRequest("请指定文章库内的文件相对路径"));
  if (rel.find(':') != std::string::npos) return base::Fail(BadRequest("路径必须是文章库内的相对路径"));
  if (base::HasControlBytes(rel)) return base::Fail(BadRequest("非法路径段"));
  std::string cleaned = cleanRel(rel);
  if (escapes(cleaned)) return base::Fail(BadRequest(kOutside));
  for (auto& el : base::Split(cleaned, "/")) {
    if (el.empty() || el == "." || el == "..") return base::Fail(BadRequest("非法路径段"));
    // Compared per element and without case, so "sub/.GIT/x" is refused while ".gitignore" passes.
    if (base::AsciiLower(el) == ".git") return base::Fail(BadRequest("不允许访问 .git 目录"));
  }
  return joinInside(root, cleaned, false);
}

std::string NoteBoardPath(std::string_view note) {
  std::string n = normalizeSlashes(note);
  // The hash is taken over the path as spelled, with only slashes and outer blanks evened out, so
  // callers must pass a note's path in one form to reach the same board.
  return ".velmora/boards/" + base::Sha256Hex(n).substr(0, 16) + ".canvas";
}

base::Result<Resolved> ResolveCanvas(const fs::path& root, std::string_view pathIn, std::string_view note,
                                     bool addExtension) {
  std::string p = normalizeSlashes(pathIn);
  // The derived path goes through the same checks below as a given one. It starts with a dot
  // folder, which this guard allows and ResolveEntry would refuse.
  if (p.empty() && !base::TrimSpace(note).empty()) p = NoteBoardPath(note);
  if (p.empty() || p == ".") return base::Fail(BadRequest("请指定白板路径或关联笔记路径"));
  if (p.find(':') != std::string::npos) return base::Fail(BadRequest("白板路径只能是文章库内的相对路径"));
  if (base::HasControlBytes(p)) return base::Fail(BadRequest("名称包含非法字符"));
  std::string cleaned = cleanRel(p);
  if (escapes(cleaned)) return base::Fail(BadRequest(kOutside));
  if (addExtension && !IsCanvasExt(cleaned)) cleaned += ".canvas";
  if (!IsCanvasExt(cleaned)) return base::Fail(BadRequest("仅支持 .canvas 白板文件"));
  return joinInside(root, cleaned, false);
}

NewFolders::~NewFolders() {
  // rmdir fails on a folder that holds something, and ignoring that failure is what keeps folders
  // in use.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
}

bool MakeFolders(const fs::path& dirIn, NewFolders* made) {
  fs::path dir = dirIn.lexically_normal();
  if (dir.empty()) return false;
  // The missing folders, from dir up to the first one that exists.
  std::vector<fs::path> missing;
  struct stat st;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      break;
    }
    // Only "does not exist" means a folder to create; other errors stop here with the errno of
    // stat.
    if (errno != ENOENT) return false;
    missing.push_back(p);
    // "/" is its own parent, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0) {
      made->made_.push_back(*it);
      continue;
    }
    // Saved at once, because the stat and rmdir calls below can overwrite errno. A dangling link
    // ends here as well: stat finds nothing, mkdir says EEXIST, and the second stat fails.
    int err = errno;
    // Made meanwhile by another request: it is theirs to keep.
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Takes back everything noted in made, including folders from an earlier call with the same
    // object.
    for (auto m = made->made_.rbegin(); m != made->made_.rend(); ++m) ::rmdir(m->c_str());
    // Cleared so that the destructor does not try the same folders again.
    made->made_.clear();
    errno = err;
    return false;
  }
  return true;
}

}  // namespace velmora::vault
