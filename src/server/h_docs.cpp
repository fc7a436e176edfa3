// The generic document API (any kind the front end keeps: series, chat sessions, articles,
// canvases, templates, posts, ...) and canvas synchronisation.
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "server/h_docs.h"
#include "server/server.h"

namespace velmora::server {

namespace {

// Kinds whose own routes validate and synchronise them; the generic API must not bypass that.
const std::set<std::string, std::less<>>& ownedKinds() {
  static const std::set<std::string, std::less<>> k = {"inspiration", "style",           "layout",
                                                       "recipe",      "asset",           "asset_category",
                                                       "resource_publish", "article_meta"};
  return k;
}

base::Result<store::DB*> docsDB(Server& s) {
  if (!s.DB) return base::Fail(apiError(503, "数据库未就绪"));
  return s.DB.get();
}

base::Status checkDocID(std::string_view id) {
  if (id.empty() || id.size() > 200 || base::HasControlBytes(id)) return base::Fail(apiError(400, "文档编号无效"));
  return {};
}

std::string pathValue(const http::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(r.PathValue(name)));
}

base::Result<Json> bodyObject(const http::Request& r) {
  Json body = Json::object();
  VTRY(decode(r, body));
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) return base::Fail(apiError(400, "请求格式错误：需要 JSON 对象"));
  return body;
}

// Stores data (encoded JSON) under (kind, id), keeping the synchronisation fields of an existing
// document. The stored row is the document as written here.
base::Result<store::Doc> putDoc(store::DB& db, const std::string& kind, const std::string& id,
                                const std::optional<std::string>& name, std::string data) {
  store::Doc doc;
  auto old = db.GetDocFields(kind, id);
  if (old) {
    doc = std::move(*old);
  } else if (!store::IsNotFound(old.error())) {
    return base::Fail(old.error());
  }
  doc.Kind = kind;
  doc.ID = id;
  if (name) doc.Name = *name;
  doc.Data = std::move(data);
  doc.Dirty = true;
  doc.Deleted = false;
  VTRY(db.PutDoc(doc));
  return doc;
}

// The name and the data to store of a PUT body, read from its text without a tree (a document can
// be tens of megabytes): the body becomes the data. False, the body unchanged, when it must take
// the tree's way: refusals and their words, and forms the two would read differently.
bool docFromText(http::Request& r, std::optional<std::string>& name, std::string& data) {
  if (r.body_over_limit || r.body.size() > http::kMaxBodyBytes) return false;
  std::string text = std::move(r.body);
  std::vector<base::JSONMember> members;
  if (!base::RewriteFirstJSON(text, &members) || text[0] != '{') {
    r.body = std::move(text);
    return false;
  }
  std::optional<std::string> named;
  const base::JSONMember* inner = nullptr;
  for (const auto& m : members) {
    if (m.key == "name") {
      auto v = base::ParseJSON(std::string_view(text).substr(m.begin, m.end - m.begin));
      if (!v || !v->is_string()) {
        // Refused in the tree's words; the body it reads means the same.
        r.body = std::move(text);
        return false;
      }
      named = std::string(base::TrimSpace(v->get_ref<const std::string&>()));
    } else if (m.key == "data") {
      inner = &m;
    }
  }
  // A body without "data" is the document itself.
  if (inner) {
    if (std::string_view(text).substr(inner->begin, inner->end - inner->begin) == "null") {
      text = "{}";
    } else {
      text.erase(inner->end);
      text.erase(0, inner->begin);
    }
  }
  name = std::move(named);
  data = std::move(text);
  return true;
}

}  // namespace

base::Status checkDocKind(std::string_view kind) {
  bool ok = !kind.empty() && kind.size() <= 40 && kind[0] >= 'a' && kind[0] <= 'z';
  for (char c : kind) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (!ok) return base::Fail(apiError(400, "文档类型无效"));
  if (ownedKinds().count(kind)) return base::Fail(apiError(400, "该类型的文档请使用其专用接口"));
  return {};
}

HandlerResult docsList(Server& s, http::ResponseWriter& w, http::Request& r) {
  store::DB* db = VTRY(docsDB(s));
  std::string kind = pathValue(r, "kind");
  VTRY(checkDocKind(kind));
  auto docs = VTRY(db->ListDocs(kind, false));
  // Written row by row: a kind can hold many documents, each with its whole data.
  size_t size = 64;
  for (const auto& d : docs) size += 160 + d.Data.size() + d.Name.size() + d.ID.size();
  std::string out;
  out.reserve(size);
  out.append("{\"items\":[");
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) out.push_back(',');
    store::AppendJSON(out, docs[i]);
  }
  out.append("],\"total\":");
  out.append(std::to_string(docs.size()));
  out.append("}\n");
  writeJSONText(w, 200, out);
  return std::nullopt;
}

HandlerResult docGet(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(docsDB(s));
  std::string kind = pathValue(r, "kind"), id = pathValue(r, "id");
  VTRY(checkDocKind(kind));
  VTRY(checkDocID(id));
  auto doc = db->GetDoc(kind, id);
  if (!doc) return base::Fail(doc.error());
  if (doc->Deleted) return base::Fail(store::ErrNotFound);
  return store::ToJson(*doc);
}

HandlerResult docPut(Server& s, http::ResponseWriter& w, http::Request& r) {
  store::DB* db = VTRY(docsDB(s));
  std::string kind = pathValue(r, "kind"), id = pathValue(r, "id");
  VTRY(checkDocKind(kind));
  VTRY(checkDocID(id));
  std::optional<std::string> name;
  std::string data;
  if (!docFromText(r, name, data)) {
    Json body = VTRY(bodyObject(r));
    if (body.contains("name")) {
      if (!body["name"].is_string()) return base::Fail(apiError(400, "请求格式错误：name 应为文本"));
      name = std::string(base::TrimSpace(body["name"].get<std::string>()));
    }
    // A body without "data" is the document itself.
    Json value = body.contains("data") ? body["data"] : body;
    if (value.is_null()) value = Json::object();
    data = base::Marshal(value);
  }
  auto doc = VTRY(putDoc(*db, kind, id, name, std::move(data)));
  // Written as the record's text, its data spliced in once, and sent without another copy.
  auto out = std::make_shared<std::string>();
  out->reserve(doc.Data.size() + doc.Name.size() + 256);
  store::AppendJSON(*out, doc);
  out->push_back('\n');
  doc = store::Doc{};
  writeJSONShared(w, 200, std::move(out));
  return std::nullopt;
}

HandlerResult docDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(docsDB(s));
  std::string kind = pathValue(r, "kind"), id = pathValue(r, "id");
  VTRY(checkDocKind(kind));
  VTRY(checkDocID(id));
  VTRY(db->DeleteDocHard(kind, id));
  return okResult();
}

namespace {

// A canvas sync: the graph's two lists (checked below with their own messages) and the
// optional id and name, which count as absent when they are not texts.
struct CanvasSync {
  std::string id;
  std::optional<std::string> name;
  Json nodes, edges;
};

const base::FieldTable<CanvasSync>& JsonTable(const CanvasSync*) {
  using base::Field;
  static const base::FieldTable<CanvasSync> t("server.canvasSync", {
      Field("id", &CanvasSync::id).Lenient(),
      Field("name", &CanvasSync::name).Lenient(),
      Field("nodes", &CanvasSync::nodes),
      Field("edges", &CanvasSync::edges),
  });
  return t;
}

}  // namespace

HandlerResult canvasSync(Server& s, http::ResponseWriter&, http::Request& r) {
  store::DB* db = VTRY(docsDB(s));
  Json body = VTRY(bodyObject(r));
  CanvasSync req;
  VTRY(base::DecodeJSON(body, req));  // nothing in it can fail
  std::string id(base::TrimSpace(req.id));
  if (id.empty()) id = base::NewID("canvas");
  VTRY(checkDocID(id));
  for (auto [key, list] : {std::pair<const char*, const Json*>{"nodes", &req.nodes}, {"edges", &req.edges}}) {
    if (list->is_null()) continue;
    if (!list->is_array()) return base::Fail(apiError(400, std::string("请求格式错误：") + key + " 应为列表"));
    for (const auto& el : *list) {
      if (!el.is_object()) return base::Fail(apiError(400, std::string("请求格式错误：") + key + " 的元素应为对象"));
    }
  }
  // Other keys of the stored canvas (its own settings) survive a sync of the graph.
  Json data = Json::object();
  if (auto old = db->GetDoc("canvas", id); old && !old->Data.empty()) {
    auto parsed = base::ParseJSON(old->Data);
    if (parsed && parsed->is_object()) data = *parsed;
  }
  data["nodes"] = req.nodes.is_array() ? std::move(req.nodes) : Json::array();
  data["edges"] = req.edges.is_array() ? std::move(req.edges) : Json::array();
  std::optional<std::string> name;
  if (req.name) name = std::string(base::TrimSpace(*req.name));
  auto doc = VTRY(putDoc(*db, "canvas", id, name, base::Marshal(data)));
  store::RunQuery q;
  q.GroupID = id;
  q.Limit = 500;
  auto page = VTRY(db->ListRuns(q));
  Json runs = Json::array();
  for (const auto& run : page.Runs) runs.push_back(store::ToJson(run));
  return Json{{"ok", true}, {"doc", store::ToJson(doc)}, {"runs", std::move(runs)}};
}

}  // namespace velmora::server
