#include "server/h_skills.h"

#include "appdir/appdir.h"
#include "base/strings.h"
#include "server/http/multipart.h"
#include "server/server.h"
#include "skills/builtin.h"
#include "skills/manager.h"

namespace velmora::server {

namespace {

constexpr size_t kUploadReadCap = size_t(16 << 20) + 1;

struct InstallBody {
  std::string source, id, name, description, content;
};
const base::FieldTable<InstallBody>& JsonTable(const InstallBody*) {
  static const base::FieldTable<InstallBody> t("server.skillInstallRequest", {
      base::Field("source", &InstallBody::source),
      base::Field("id", &InstallBody::id),
      base::Field("name", &InstallBody::name),
      base::Field("description", &InstallBody::description),
      base::Field("content", &InstallBody::content),
  });
  return t;
}

struct PatchBody {
  std::optional<bool> enabled;
  std::optional<std::string> content;
};
const base::FieldTable<PatchBody>& JsonTable(const PatchBody*) {
  static const base::FieldTable<PatchBody> t("server.skillPatchRequest", {
      base::Field("enabled", &PatchBody::enabled),
      base::Field("content", &PatchBody::content),
  });
  return t;
}

struct ImportItem {
  std::string dir, clientId, clientName;
};
const base::FieldTable<ImportItem>& JsonTable(const ImportItem*) {
  static const base::FieldTable<ImportItem> t("server.skillImportItem", {
      base::Field("dir", &ImportItem::dir),
      base::Field("clientId", &ImportItem::clientId),
      base::Field("clientName", &ImportItem::clientName),
  });
  return t;
}
struct ImportBody {
  std::vector<ImportItem> items;
};
const base::FieldTable<ImportBody>& JsonTable(const ImportBody*) {
  static const base::FieldTable<ImportBody> t("server.skillImportRequest", {
      base::Field("items", &ImportBody::items),
  });
  return t;
}

base::Error status400(const base::Error& e) { return apiError(400, e.message()); }

Json skillsJson(const std::vector<skills::Skill>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(skills::ToJson(s));
  return a;
}

}  // namespace

std::shared_ptr<skills::Manager> skillsManager(Server& s) {
  std::call_once(s.skillsOnce, [&s] {
    if (s.Skills) return;
    auto dir = std::filesystem::path(appdir::Root()) / "skills";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto data = skills::EmbeddedBuiltin();
    skills::ManagerOptions o;
    o.builtinText = data.text;
    o.builtinVersion = data.version;
    auto m = std::make_shared<skills::Manager>(dir, std::move(o));
    (void)m->EnsureBuiltin();
    s.Skills = m;
  });
  return s.Skills;
}

HandlerResult skillList(Server& s, http::ResponseWriter&, http::Request&) {
  auto m = skillsManager(s);
  auto list = VTRY(m->List());
  return Json{{"items", skillsJson(list)}, {"dir", m->Dir().string()}};
}

HandlerResult skillInstall(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = skillsManager(s);
  skills::Skill sk;
  std::string ct = r.headers.Get("Content-Type");
  if (ct.rfind("multipart/form-data", 0) == 0) {
    auto parts = http::ParseMultipart(ct, r.body);
    if (!parts) return base::Fail(apiError(400, parts.error().message()));
    auto file = http::FormFile(*parts, "file");
    if (!file) return base::Fail(apiError(400, "请选择要上传的 SKILL.md 或 .zip 文件"));
    std::string_view bytes(file->data);
    if (bytes.size() > kUploadReadCap) bytes = bytes.substr(0, kUploadReadCap);
    auto res = m->InstallFromBytes(file->filename, bytes, "upload:" + file->filename);
    if (!res) return base::Fail(status400(res.error()));
    sk = std::move(*res);
  } else {
    InstallBody req;
    VTRY(decodeInto(r, req));
    auto res = !base::TrimSpace(req.source).empty()
                   ? m->InstallFromSource(r.Context(), req.source)
                   : m->InstallInline(req.id, req.name, req.description, req.content, "inline");
    if (!res) return base::Fail(status400(res.error()));
    sk = std::move(*res);
  }
  s.Emit("skills", Json{{"updated", true}, {"id", sk.id}});
  return Json{{"skill", skills::ToJson(sk)}};
}

HandlerResult skillPatch(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = skillsManager(s);
  std::string id(base::TrimSpace(r.PathValue("id")));
  PatchBody req;
  VTRY(decodeInto(r, req));
  std::optional<skills::Skill> sk;
  if (req.content) {
    auto res = m->UpdateContent(id, *req.content);
    if (!res) return base::Fail(status400(res.error()));
    sk = std::move(*res);
  }
  if (req.enabled) {
    auto res = m->SetEnabled(id, *req.enabled);
    if (!res) return base::Fail(status400(res.error()));
    sk = std::move(*res);
  }
  if (!sk) {
    auto res = m->Get(id);
    if (!res) return base::Fail(apiError(404, res.error().message()));
    sk = std::move(*res);
  }
  s.Emit("skills", Json{{"updated", true}, {"id", sk->id}});
  return Json{{"skill", skills::ToJson(*sk)}};
}

HandlerResult skillRemove(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id(base::TrimSpace(r.PathValue("id")));
  if (auto st = skillsManager(s)->Remove(id); !st) return base::Fail(status400(st.error()));
  s.Emit("skills", Json{{"updated", true}, {"removed", id}});
  return okResult();
}

HandlerResult skillImportLocal(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = skillsManager(s);
  ImportBody req;
  VTRY(decodeInto(r, req));
  if (req.items.empty()) return base::Fail(apiError(400, "请先勾选要导入的 Skill"));
  Json imported = Json::array(), failed = Json::array();
  for (const auto& it : req.items) {
    std::string dir(base::TrimSpace(it.dir));
    if (dir.empty()) continue;
    std::string client(base::TrimSpace(it.clientId));
    std::string source = "harness:" + (client.empty() ? std::string("local") : client) + ":" + dir;
    auto res = m->InstallFromLocalWithSource(dir, source);
    if (res) imported.push_back(skills::ToJson(*res));
    else failed.push_back(Json{{"dir", dir}, {"error", res.error().message()}});
  }
  if (!imported.empty()) s.Emit("skills", Json{{"updated", true}, {"importedCount", imported.size()}});
  auto list = m->List();
  return Json{{"ok", !imported.empty() || failed.empty()},
              {"imported", imported},
              {"failed", failed},
              {"items", list ? skillsJson(*list) : Json::array()}};
}

}  // namespace velmora::server
