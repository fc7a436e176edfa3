/*
 * Turns reference texts and records into local picture files a generation can read. Uploads, data
 * URLs and downloads all end in storeUploadedRef, which checks size and format and names the file
 * by its content. resolveRefPath is the gate for paths already on disk, and materializeRefs runs
 * each record through these two, trying the local copy, then the gallery, then the address. The
 * uploads folder has to be among the roots passed in, or files stored here are refused when they
 * come back as paths.
 */
#include "generate/refs.h"

#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "media/media.h"
#include "resources/resources.h"
#include "works/image_helpers.h"

namespace velmora::generate {

namespace fs = std::filesystem;
using base::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error invalidRef(std::string msg) {
  return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument, "invalid_ref");
}

// The payload of a base64 "data:" address.
base::Result<std::string> dataURLBytes(std::string_view text) {
  // Everything up to the first comma is the header: in "data:image/png;base64,AAAA" the payload is
  // "AAAA".
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return base::Fail("data URL 缺少编码内容");
  std::string_view payload = text.substr(comma + 1);
  std::string out;
  // The payload must come in full groups of four characters, padding included. resolveRefPath
  // replaces this message with its own.
  if (payload.size() % 4 != 0 || !base::Base64Decode(payload, &out)) return base::Fail("illegal base64 data");
  return out;
}

}  // namespace

std::string uploadsDir() { return (fs::path(appdir::Library()) / "uploads").string(); }

// Size is tested first, so oversized input is refused before it is examined or hashed.
base::Result<std::string> storeUploadedRef(std::string_view bytes) {
  if (bytes.size() > kMaxRefBytes) return base::Fail(invalidRef("参考图过大（超过 20 MB）"));
  if (media::SniffDecodable(bytes).empty()) return base::Fail(invalidRef("参考图不是有效图片"));
  fs::path dir = uploadsDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The first 16 hex digits of the SHA-256 plus the extension sniffed from the bytes: the same
  // picture uploaded twice gets the same name and is kept once.
  std::string name = base::Sha256Hex(bytes).substr(0, 16) + media::sniffImageExt(bytes);
  fs::path file = VTRY(base::SafeJoin(dir, name));
  // An existing name is taken as proof of the content, so the write has to be atomic: a
  // half-written file would be kept as that picture from then on.
  if (!fs::exists(file, ec)) VTRY(base::WriteFileAtomic(file, bytes));
  return file.string();
}

// Data URLs are stored as uploads and skip the folder check. Paths are resolved first, and the
// resolved form is both what is checked against the roots and what is returned. The root check
// precedes the file checks, so a path outside the roots gets the same refusal whether or not the
// file exists.
base::Result<std::string> resolveRefPath(const std::vector<std::string>& roots, std::string_view raw) {
  std::string text = trimmed(raw);
  if (text.rfind("data:", 0) == 0) {
    auto bytes = dataURLBytes(text);
    if (!bytes) return base::Fail(invalidRef("参考图数据无效"));
    return storeUploadedRef(*bytes);
  }
  std::string path = works::normalizeLocalRef(text);
  if (path.empty() || base::HasControlBytes(path) || !fs::path(path).is_absolute()) {
    return base::Fail(invalidRef("参考图不可用：" + text));
  }
  fs::path resolved = base::Resolve(path);
  if (!base::InAllowedRoots(roots, resolved)) {
    return base::Fail(base::Error("参考图不在允许的目录中：" + text, base::ErrorKind::kPermission, "ref_forbidden"));
  }
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) return base::Fail(invalidRef("参考图不存在：" + text));
  // Only pictures leave the machine as references: never a settings file or the database that
  // happens to lie inside an allowed folder.
  auto size = fs::file_size(resolved, ec);
  // The size on disk is tested before reading, so a huge file is not loaded just to be refused.
  if (ec || size > kMaxRefBytes) return base::Fail(invalidRef("参考图过大（超过 20 MB）：" + text));
  auto head = base::ReadFileLimited(resolved, kMaxRefBytes);
  if (!head || media::SniffDecodable(*head).empty()) return base::Fail(invalidRef("参考图不是有效图片：" + text));
  return resolved.string();
}

works::RunRefMeta refMetaFor(int index, const std::string& path) {
  works::RunRefMeta m;
  m.index = index;
  m.localPath = path;
  // The gallery form of the path is tried first, since it also yields the gallery, item and
  // variant ids. The other two are told apart by the pack's image folder; with no pack, or no
  // image folder, the reference counts as an upload.
  if (auto t = works::parseTamselPathRef(path)) {
    m.source = "gallery";
    m.galleryId = t->galleryId;
    m.itemId = t->itemId;
    m.variant = t->variant;
    return m;
  }
  auto pack = resources::Current();
  if (pack && !pack->ImageRoot.empty() && base::IsStrictlyWithin(base::Resolve(pack->ImageRoot), path)) {
    m.source = "catalog";
  } else {
    m.source = "upload";
  }
  return m;
}

// Each record ends either in refs and paths, which stay parallel, or in errors; one failure does
// not stop the others. "ok" is true even when every record failed, so callers have to look at
// "errors".
Json materializeRefs(const base::Context& ctx, const Json& specs, const std::vector<std::string>& roots,
                     std::shared_ptr<site::Client> site, const GalleryPictureFunc& galleryPicture) {
  Json refs = Json::array(), paths = Json::array(), errors = Json::array();
  if (specs.is_array()) {
    int index = 0;
    for (const auto& v : specs) {
      index++;
      works::RunRefMeta m = works::RunRefMeta::FromJson(v);
      // A record without its own number takes its place in the list, counted from 1. Errors
      // instead report the place counted from 0: a failing second record gives {"index": 1}.
      if (m.index <= 0) m.index = index;
      auto fail = [&](const std::string& msg) { errors.push_back(Json{{"index", index - 1}, {"error", msg}}); };
      // A local copy that is still there stays.
      if (!trimmed(m.localPath).empty()) {
        // On success the record gets the resolved path. A refusal is not an error yet: the gallery
        // and the address are still to be tried.
        auto p = resolveRefPath(roots, m.localPath);
        if (p) {
          m.localPath = *p;
          refs.push_back(m.ToJson());
          paths.push_back(*p);
          continue;
        }
      }
      // A local path of the gallery form marks the record as a gallery one even when its file is
      // gone, but the fetch still needs both ids in the record itself.
      bool gallery = m.source == "gallery" || works::parseTamselPathRef(m.localPath).has_value();
      if (gallery && galleryPicture && !trimmed(m.galleryId).empty() && !trimmed(m.itemId).empty()) {
        auto file = galleryPicture(ctx, m);
        auto p = file ? resolveRefPath(roots, *file) : base::Result<std::string>(base::Fail(file.error()));
        if (p) {
          m.localPath = *p;
          refs.push_back(m.ToJson());
          paths.push_back(*p);
          continue;
        }
      }
      if (trimmed(m.url).empty()) {
        fail(gallery ? "图库参考图暂不可用" : "参考图不可用");
        continue;
      }
      std::string url = trimmed(m.url);
      base::Result<std::string> bytes = base::Fail("参考图不可用");
      // "/x" is a path on the service, while "//host/x" names another host and is not.
      bool serviceURL = url.rfind("/", 0) == 0 && url.rfind("//", 0) != 0;
      // The slash after the base matters: without it, a longer host name that merely begins with
      // the base would count as the service too.
      if (site && !serviceURL && url.rfind(site->Base() + "/", 0) == 0) serviceURL = true;
      if (serviceURL && site) {
        auto f = site->Fetch(ctx, url);
        if (f) bytes = std::move(f->data);
        else bytes = base::Fail(f.error());
      } else {
        bytes = works::fetchRemoteImageBytes(ctx, url, {});
      }
      if (!bytes) {
        fail(bytes.error().message());
        continue;
      }
      // Downloads pass the same size and picture checks as uploads.
      auto saved = storeUploadedRef(*bytes);
      if (!saved) {
        fail(saved.error().message());
        continue;
      }
      m.localPath = *saved;
      // A checksum already in the record is kept as given; it is filled in when empty and not
      // compared with the bytes.
      if (m.sha256.empty()) m.sha256 = base::Sha256Hex(*bytes);
      refs.push_back(m.ToJson());
      paths.push_back(*saved);
    }
  }
  return Json{{"ok", true}, {"refs", refs}, {"paths", paths}, {"errors", errors}};
}

}  // namespace velmora::generate
