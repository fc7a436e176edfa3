// Posts (social-media notes): documents of kind "post" with a title, a platform, the copy text,
// the pictures and the works they came from; assembled from works, stored, and exported as a
// folder of the text and its pictures.
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "server/h_posts.h"
#include "server/h_works.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

namespace fs = std::filesystem;

namespace {

// The document kind passed to each store call here, so an id is looked up, listed or deleted only
// among posts.
constexpr char kPostKind[] = "post";

// The stored form of a post, kept as JSON in the document's data. Pictures are file paths, and
// their order sets the numbering of the exported files.
struct Post {
  std::string title;
  std::string platform;
  std::string text;
  std::vector<std::string> images;
  std::vector<std::string> runIds;
  std::string copy;  // older clients send the text under this key; never stored
};

// The one field table serves both decoding and encoding. OmitEmpty on "copy" keeps the key out of
// the encoded JSON once readPost has cleared it.
const base::FieldTable<Post>& JsonTable(const Post*) {
  using base::Field;
  static const base::FieldTable<Post> t("server.post", {
      Field("title", &Post::title),
      Field("platform", &Post::platform),
      Field("text", &Post::text),
      Field("images", &Post::images),
      Field("runIds", &Post::runIds),
      Field("copy", &Post::copy).OmitEmpty(),
  });
  return t;
}

Json ToJson(const Post& p) { return base::EncodeJSON(p); }

// Turns a JSON object into a normalized post. Create, put and assemble use it on request bodies,
// and export runs it again on stored data, so a rule tightened here also applies to posts saved
// earlier.
base::Result<Post> readPost(const Json& body) {
  Post p;
  if (auto st = base::DecodeJSON(body, p); !st) return base::Fail(requestFormatError(st.error()));
  // The test is for the key, not for empty text: {"copy":"x"} gives the text "x", while
  // {"text":"","copy":"x"} keeps the text empty, so a client can clear it.
  if (!base::FindKey(body, "text")) p.text = p.copy;
  p.copy.clear();
  p.title = std::string(base::TrimSpace(p.title));
  p.platform = base::AsciiLower(base::TrimSpace(p.platform));
  static const char* kPlatforms[] = {"xiaohongshu", "wechat", "douyin", "moments"};
  // An empty platform is accepted as not chosen. The value is already trimmed and lowercased, so "
  // WeChat " matches "wechat".
  if (!p.platform.empty() &&
      std::none_of(std::begin(kPlatforms), std::end(kPlatforms), [&](const char* k) { return p.platform == k; })) {
    return base::Fail(apiError(400, "不支持的发布平台：" + p.platform));
  }
  // Blank entries are dropped; order and duplicates stay.
  std::vector<std::string> imgs;
  for (auto& i : p.images) {
    std::string t(base::TrimSpace(i));
    if (!t.empty()) imgs.push_back(t);
  }
  p.images = std::move(imgs);
  std::vector<std::string> runs;
  for (auto& i : p.runIds) {
    std::string t(base::TrimSpace(i));
    if (!t.empty()) runs.push_back(t);
  }
  p.runIds = std::move(runs);
  return p;
}

base::Result<Json> bodyOf(const http::Request& r) {
  Json body = Json::object();
  VTRY(decode(r, body));
  // A JSON null counts as an empty object, which readPost accepts as a post with every field
  // empty.
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) return base::Fail(apiError(400, "请求格式错误：需要 JSON 对象"));
  return body;
}

base::Result<store::DB*> postsDB(Server& s) {
  if (!s.DB) return base::Fail(apiError(503, "数据库未就绪"));
  return s.DB.get();
}

// Creates or overwrites the post with this id. It starts from the existing record so that fields
// not set here keep their values, and reads the record back so the caller answers with what the
// store holds.
base::Result<store::Doc> storePost(store::DB& db, const std::string& id, const Post& p) {
  store::Doc doc;
  auto old = db.GetDoc(kPostKind, id);
  if (old) doc = *old;
  doc.Kind = kPostKind;
  doc.ID = id;
  doc.Name = p.title;
  doc.Data = base::Marshal(ToJson(p));
  doc.Dirty = true;
  // GetDoc can return a record marked deleted, so writing to its id brings the post back.
  doc.Deleted = false;
  VTRY(db.PutDoc(doc));
  return db.GetDoc(kPostKind, id);
}

std::string postID(const http::Request& r) { return std::string(base::TrimSpace(r.PathValue("id"))); }

// Fetches a post for reading or export. The limit of 200 counts bytes, and a record marked deleted
// gives the same error as one that does not exist.
base::Result<store::Doc> livePost(store::DB& db, const std::string& id) {
  if (id.empty() || id.size() > 200 || base::HasControlBytes(id)) return base::Fail(apiError(400, "文档编号无效"));
  auto doc = db.GetDoc(kPostKind, id);
  if (!doc) return base::Fail(doc.error());
  if (doc->Deleted) return base::Fail(store::ErrNotFound);
  return doc;
}

}  // namespace

HandlerResult postsList(Server& s, http::ResponseWriter&, http::Request&) {
  store::DB* db = VTRY(postsDB(s));
  auto docs = VTRY(db->ListDocs(kPostKind, false));
  Json items = Json::array();
  for (const auto& d : docs) items.push_back(store::ToJson(d));
  return Json{{"items", std::move(items)}};
}

HandlerResult postCreate(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(postsDB(s));
  Json body = VTRY(bodyOf(r));
  Post p = VTRY(readPost(body));
  auto doc = VTRY(storePost(*db, base::NewID("post"), p));
  return store::ToJson(doc);
}

// Does not go through livePost, so a put to an unused id creates the post under the id the client
// chose.
HandlerResult postPut(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(postsDB(s));
  std::string id = postID(r);
  if (id.empty() || id.size() > 200 || base::HasControlBytes(id)) return base::Fail(apiError(400, "文档编号无效"));
  Json body = VTRY(bodyOf(r));
  Post p = VTRY(readPost(body));
  auto doc = VTRY(storePost(*db, id, p));
  return store::ToJson(doc);
}

HandlerResult postGet(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(postsDB(s));
  auto doc = VTRY(livePost(*db, postID(r)));
  return store::ToJson(doc);
}

HandlerResult postDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(postsDB(s));
  std::string id = postID(r);
  if (id.empty() || base::HasControlBytes(id)) return base::Fail(apiError(400, "文档编号无效"));
  VTRY(db->DeleteDocHard(kPostKind, id));
  return okResult();
}

// Builds a draft and returns it without writing to the store; the client saves it with a separate
// create or put.
HandlerResult postsAssemble(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(postsDB(s));
  Json body = VTRY(bodyOf(r));
  Post p = VTRY(readPost(body));
  // Pictures named in the request come first, then the finished pictures of each work in order.
  std::vector<std::string> images = p.images;
  for (const auto& runID : p.runIds) {
    auto run = db->GetRun(runID);
    if (!run) {
      // One unknown work fails the whole request, so the client never gets a draft that silently
      // lacks pictures.
      if (store::IsNotFound(run.error())) return base::Fail(apiError(404, "作品不存在：" + runID, "not_found"));
      return base::Fail(run.error());
    }
    for (const auto& im : run->Images) {
      if (im.Status == "done" && !base::TrimSpace(im.Path).empty()) images.push_back(im.Path);
    }
  }
  p.images = std::move(images);
  return Json{{"ok", true}, {"post", ToJson(p)}};
}

HandlerResult postExport(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(postsDB(s));
  auto doc = VTRY(livePost(*db, postID(r)));
  // A record with empty data is read as {} and exports as an untitled post.
  auto data = base::ParseJSON(doc.Data.empty() ? "{}" : doc.Data);
  if (!data || !data->is_object()) return base::Fail(apiError(400, "文档内容无效"));
  Post p = VTRY(readPost(*data));
  // Only pictures the file routes would serve may be copied out: a stored path is outside input.
  std::error_code ec;
  // Every picture is checked before a folder is created, so a refused path leaves no half-made
  // export.
  for (const auto& img : p.images) {
    if (!fs::is_regular_file(img, ec)) return base::Fail(apiError(400, "图片不存在：" + img));
    if (!insideServedRoots(s, img)) return base::Fail(apiError(403, "图片不在允许的文件夹内：" + img));
  }
  std::string worksDir = settings::Get().worksDir;
  if (base::TrimSpace(worksDir).empty()) return base::Fail(apiError(400, "未设置作品文件夹"));
  // The title is cut to 40 characters, not bytes, so a Chinese title is not split inside a
  // character. The fallback covers a title with nothing usable left.
  std::string title = sanitizeName(base::TruncateRunes(p.title, 40));
  if (title.empty() || title == "." || title == "..") title = "笔记";
  fs::path postsDir = VTRY(base::SafeJoin(worksDir, "posts"));
  // The id in the folder name keeps posts with the same title apart. Exporting again under an
  // unchanged title reuses the folder.
  fs::path dir = VTRY(base::SafeJoin(postsDir, title + "-" + doc.ID));
  // New folders get a mode narrowed by the process umask, so the two calls below set 0755
  // explicitly on both levels.
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("创建导出文件夹失败：{}", ec.message()));
  ::chmod(postsDir.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  std::string text = p.title.empty() ? p.text + "\n" : p.title + "\n\n" + p.text + "\n";
  VTRY(base::WriteFile(VTRY(base::SafeJoin(dir, "post.txt")), text));
  int n = 0;
  for (const auto& img : p.images) {
    std::string ext = base::AsciiLower(fs::path(img).extension().string());
    // A picture without a usable extension is named .png; its bytes are copied unchanged.
    if (ext.empty() || !base::ValidFileName(ext)) ext = ".png";
    // Numbering starts at 1 with two digits, so a first picture "a.JPG" becomes "01.jpg" and
    // sorting by name keeps the post's order up to 99 pictures.
    fs::path dst = VTRY(base::SafeJoin(dir, fmt::format("{:02d}{}", ++n, ext)));
    // Without overwrite_existing, a second export into the same folder would fail on the first
    // picture.
    fs::copy_file(img, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Fail(base::Errorf("复制图片失败：{}：{}", img, ec.message()));
  }
  return Json{{"ok", true}, {"path", dir.string()}, {"images", n}};
}

}  // namespace velmora::server
