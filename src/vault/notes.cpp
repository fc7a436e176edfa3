/*
 * Turns request paths into vault files and answers with JSON for reading, saving and previewing.
 * The three entry points first get the active vault root, then resolve the path against it, and
 * leave with an error as soon as a step fails. A save makes the folders, rechecks the path, lets
 * EmbedImages copy pictures and extend the text, writes the note and stores the metadata last.
 * Text goes out with LF line ends, whatever the disk or the request held.
 */
#include "vault/notes.h"

#include <sys/stat.h>

#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "media/media.h"
#include "netutil/url.h"
#include "vault/paths.h"
#include "vault/write.h"

namespace velmora::vault {

namespace fs = std::filesystem;

// The pointer argument is never read: its type picks the overload. The table is a local static,
// built on the first call, so the returned reference stays valid.
const base::FieldTable<ImageSlot>& JsonTable(const ImageSlot*) {
  static const base::FieldTable<ImageSlot> t("vault.ImageSlot", {
      base::Field("role", &ImageSlot::role),
      base::Field("anchor", &ImageSlot::anchor),
      base::Field("title", &ImageSlot::title),
      base::Field("imagePath", &ImageSlot::imagePath),
  });
  return t;
}

const base::FieldTable<SaveNoteRequest>& JsonTable(const SaveNoteRequest*) {
  static const base::FieldTable<SaveNoteRequest> t("vault.SaveNoteRequest", {
      base::Field("path", &SaveNoteRequest::path).PathText(),
      base::Field("content", &SaveNoteRequest::content),
      base::Field("title", &SaveNoteRequest::title),
      base::Field("meta", &SaveNoteRequest::meta),
      base::Field("embedImages", &SaveNoteRequest::embedImages),
      base::Field("slots", &SaveNoteRequest::slots),
  });
  return t;
}

// Whole milliseconds since the epoch, the rest cut off: 5 s and 250000000 ns give 5250. Zero means
// that stat failed. The cast comes before the multiplication so that the product is formed in 64
// bits.
int64_t ModTimeMillis(const fs::path& p) {
  struct stat s;
  if (::stat(p.c_str(), &s) != 0) return 0;
  return static_cast<int64_t>(s.st_mtim.tv_sec) * 1000 + s.st_mtim.tv_nsec / 1000000;
}

namespace {

// Makes one folder name: separators and wildcards become '-', while quotes, angle brackets and
// control characters are dropped, so a:b"c gives a-bc. The unsigned cast keeps UTF-8 bytes from
// counting as negative and being dropped. The result can be empty, so the caller needs a fallback.
std::string sanitize(std::string_view name) {
  std::string t(base::TrimSpace(name));
  std::string out;
  for (char c : t) {
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '|') out += '-';
    else if (c == '"' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20) continue;
    else out += c;
  }
  return out;
}

std::string lastName(const std::string& rel) {
  size_t s = rel.rfind('/');
  return s == std::string::npos ? rel : rel.substr(s + 1);
}

}  // namespace

Embedded EmbedImages(const fs::path& root, const fs::path& noteAbs, const std::string& content, const std::string& title,
                     const std::vector<ImageSlot>& slots, const std::vector<std::string>& allowedRoots) {
  Embedded out;
  std::string folder = sanitize(Basename(noteAbs.filename().string()));
  if (folder.empty()) folder = "article";
  fs::path imgDir = noteAbs.parent_path() / "assets" / folder;
  std::string linkBase = "assets/" + folder;
  // Copies one picture and returns its link relative to the note's folder, such as
  // assets/Trip/02.png. An empty string means that nothing was copied; the callers then add no
  // link and the save goes on.
  auto copy = [&](const ImageSlot& s, int n) -> std::string {
    if (base::TrimSpace(s.imagePath).empty()) return "";
    fs::path src(s.imagePath);
    // Only pictures from the allowed folders: no key, database or other local file is copied.
    if (!base::InAllowedRoots(allowedRoots, src)) return "";
    auto bytes = ReadVaultFile(base::Resolve(src), 64u << 20);
    // The extension comes from the bytes, not from the source file's name.
    if (!bytes || media::SniffDecodable(*bytes).empty()) return "";
    std::string name = fmt::format("{:02d}{}", n, media::sniffImageExt(*bytes));
    // A linked assets folder that points out of the vault refuses the write.
    if (!WriteVaultFile(root, imgDir / name, *bytes)) return "";
    ++out.written;
    return linkBase + "/" + name;
  };
  int counter = 0;
  std::string coverLine;
  for (const auto& s : slots) {
    if (s.role != "cover" || s.imagePath.empty()) continue;
    // The cover takes number 01 even if its copy fails, so pictures in the text then start at 02;
    // without a cover they start at 01. Only the first cover slot with a path is tried.
    counter = 1;
    std::string link = copy(s, 1);
    // The copy runs before this test, so saving a text that already holds the link writes the
    // picture again but adds no second link.
    if (!link.empty() && content.find(link) == std::string::npos)
      coverLine = fmt::format("![{}]({})", base::FirstNonBlank({s.title, title, "封面"}), link);
    break;
  }
  std::vector<std::string> lines;
  std::set<size_t> used;
  // The loop walks the original text while lines grows, so inserted links are never searched for
  // anchors.
  for (const auto& line : base::Split(content, "\n")) {
    lines.push_back(line);
    if (!coverLine.empty() && std::string_view(base::TrimSpace(line)).starts_with("# ")) {
      lines.insert(lines.end(), {"", coverLine, ""});
      coverLine.clear();
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      const auto& s = slots[i];
      if (used.count(i) || s.role == "cover" || s.imagePath.empty() || base::TrimSpace(s.anchor).empty()) continue;
      if (line.find(s.anchor) == std::string::npos) continue;
      // Marked before the copy: a slot is tried at its first matching line only, even if the copy
      // fails. Numbers follow the order of matches in the text, not the order of slots, and a
      // failed copy leaves a gap.
      used.insert(i);
      ++counter;
      std::string link = copy(s, counter);
      if (link.empty() || content.find(link) != std::string::npos) continue;
      std::string alt = base::TrimSpace(s.title).empty() ? fmt::format("配图 {}", counter) : s.title;
      lines.insert(lines.end(), {"", fmt::format("![{}]({})", alt, link), ""});
    }
  }
  // Still set only when no line took the cover as a "# " heading.
  if (!coverLine.empty()) lines.insert(lines.begin(), {coverLine, ""});
  out.content = base::Join(lines, "\n");
  return out;
}

base::Result<base::Json> ReadNote(const VaultEnv& env, const std::string& path) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveNote(root, path, false));
  std::error_code ec;
  // A symbolic link is not a note of the vault: it reads as missing.
  if (IsSymlink(r.abs) || !fs::is_regular_file(r.abs, ec)) return base::Fail(NotFound("找不到 Markdown 文件：" + r.rel));
  if (fs::file_size(r.abs, ec) > kMaxNoteBytes) return base::Fail(BadRequest("Markdown 文件过大（超过 8MB 限制）"));
  auto raw = ReadVaultFile(r.abs, kMaxNoteBytes);
  if (!raw) {
    // The file can grow after the size check above, so the limit is passed to the read too and its
    // refusal gets the same message.
    if (raw.error().Is(base::ErrorKind::kInvalidArgument)) return base::Fail(BadRequest("Markdown 文件过大（超过 8MB 限制）"));
    return base::Fail(raw.error());
  }
  std::string content = CRLFToLF(*raw);
  // Stays null without a metadata store, a stored document or any text in it.
  base::Json meta = nullptr;
  if (env.getMeta) {
    if (auto m = env.getMeta(MetaKey(r.abs)); m && !m->empty()) meta = base::RawJSON(*m);
  }
  return base::Json{{"path", r.rel},       {"name", lastName(r.rel)},          {"title", ExtractTitle(content, r.rel)},
                    {"content", content},  {"modTime", ModTimeMillis(r.abs)}, {"meta", meta}};
}

base::Result<base::Json> SaveNote(const VaultEnv& env, const SaveNoteRequest& req) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveNote(root, req.path, true));
  NewFolders folders;
  if (!MakeFolders(r.abs.parent_path(), &folders)) {
    return base::Fail(base::Error::Prefix("创建笔记目录失败：", base::ErrnoError("mkdir", r.rel, errno)));
  }
  // The folders now exist: the path is checked again through whatever links they pass.
  VTRY(RecheckInside(root, r.abs));
  std::string content = CRLFToLF(req.content);
  int written = 0;
  if (req.embedImages && !req.slots.empty()) {
    std::vector<std::string> roots = env.imageRoots ? env.imageRoots() : std::vector<std::string>{};
    Embedded e = EmbedImages(root, r.abs, content, req.title, req.slots, roots);
    content = std::move(e.content);
    written = e.written;
  }
  VTRY(WriteVaultFile(root, r.abs, content));
  // Reached only once the note is written; every earlier failure returns without it.
  folders.Keep();
  // Uses the same key as ReadNote. Coming after the write, it leaves the stored metadata alone
  // when the note could not be saved.
  if (req.meta && env.putMeta) env.putMeta(MetaKey(r.abs), r.rel, base::Marshal(*req.meta));
  return base::Json{{"ok", true},
                    {"path", r.rel},
                    {"name", lastName(r.rel)},
                    {"title", ExtractTitle(content, r.rel)},
                    {"content", content},
                    {"modTime", ModTimeMillis(r.abs)},
                    {"writtenImages", written}};
}

base::Result<base::Json> PreviewFile(const VaultEnv& env, const std::string& path) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveEntry(root, path, false));
  FileKind k = ClassifyFileKind(r.rel);
  if (k.kind.empty()) return base::Fail(BadRequest("暂不支持在线预览该文件格式"));
  std::error_code ec;
  if (IsSymlink(r.abs) || !fs::is_regular_file(r.abs, ec)) return base::Fail(NotFound("找不到文件：" + r.rel));
  int64_t size = static_cast<int64_t>(fs::file_size(r.abs, ec));
  base::Json out{{"path", r.rel}, {"name", lastName(r.rel)}, {"kind", k.kind}, {"ext", k.ext}, {"size", size},
                 {"modTime", ModTimeMillis(r.abs)}, {"assetUrl", "/files/vault-asset?path=" + netutil::QueryEscape(r.rel)}};
  if (k.kind == "text" || k.kind == "file") {
    // One byte over the limit tells a longer file from one of exactly 524288 bytes, which is shown
    // whole.
    auto data = ReadVaultHead(r.abs, kPreviewBytes + 1);
    if (!data) return base::Fail(data.error());
    bool truncated = data->size() > kPreviewBytes;
    std::string cut = truncated ? data->substr(0, kPreviewBytes) : *data;
    if (truncated) {
      // Cut at a code point, never inside a character.
      size_t n = cut.size();
      // Steps back over continuation bytes to the last lead byte and compares the bytes present
      // with the length it announces. A three-byte character cut after two has 2 < 3, so both
      // bytes go; a complete one stays.
      size_t i = n;
      while (i > 0 && (static_cast<unsigned char>(cut[i - 1]) & 0xC0) == 0x80) --i;
      if (i > 0 && static_cast<unsigned char>(cut[i - 1]) >= 0xC0) {
        unsigned char lead = static_cast<unsigned char>(cut[i - 1]);
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (n - (i - 1) < need) cut.resize(i - 1);
      }
    }
    out["content"] = CRLFToLF(cut);
    out["truncated"] = truncated;
  }
  return out;
}

}  // namespace velmora::vault
