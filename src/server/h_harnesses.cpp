// The harness API: list the agent command-line tools as found on this machine, rescan, reset warm
// sessions, list a tool's models, save or delete its configuration, and test it with one turn.
#include "airoute/route.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "harnesses/discover.h"
#include "harnesses/probe.h"
#include "harnesses/warm.h"
#include "server/h_harnesses.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

using base::Fail;
using base::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Trimmed and lower-cased, so the comparisons below can match it against stored ids normalised the
// same way: " Foo " and "foo" are one tool.
std::string pathID(const http::Request& r) { return base::ToLower(base::TrimSpace(r.PathValue("id"))); }

bool isBuiltinID(const std::string& id) {
  for (const auto& spec : harnesses::BuiltinSpecs()) {
    if (spec.ID == id) return true;
  }
  return false;
}

// ^[a-z0-9][a-z0-9_-]{0,39}$
bool validCustomID(const std::string& id) {
  // The length test also protects id[0] from an empty id. "my-tool_2" passes; "-tool", "My" and a
  // name of 41 characters do not.
  if (id.empty() || id.size() > 40) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The shared answer of the list, rescan and delete routes. It reads the settings anew, so a change
// must be saved before this is called.
Json harnessList() {
  settings::Settings cur = settings::Get();
  Json list = Json::array();
  for (const auto& st : harnesses::Discover(airoute::harnessConfigs(cur))) list.push_back(harnesses::ToJson(st));
  Json scenes = Json::array();
  for (const auto& sc : airoute::harnessScenes()) scenes.push_back(airoute::ToJson(sc));
  Json out = Json::object();
  out["harnesses"] = std::move(list);
  out["scenes"] = std::move(scenes);
  return out;
}

// Looks the tool up in the current settings and turns a miss into a 404. Callers pass the result
// of pathID, so id is already lower case.
base::Result<harnesses::HarnessStatus> findHarness(const std::string& id) {
  auto [st, found] = harnesses::Find(airoute::harnessConfigs(settings::Get()), id);
  if (!found) return Fail(apiError(404, "未找到所选本地 Harness：" + id));
  return st;
}

}  // namespace

HandlerResult harnessesList(Server&, http::ResponseWriter&, http::Request&) { return harnessList(); }

HandlerResult harnessesRescan(Server&, http::ResponseWriter&, http::Request&) {
  // Must come before the list is built, so the answer reflects the new scan.
  harnesses::Rescan();
  return harnessList();
}

namespace {

// The optional keys of a session reset or a test call; a body that is not an object, or a key
// of another type, counts as absent.
struct CallBody {
  // The reset route reads only sessionKey and the test route only model.
  std::string sessionKey, model;
};

const base::FieldTable<CallBody>& JsonTable(const CallBody*) {
  using base::Field;
  static const base::FieldTable<CallBody> t("server.harnessCall", {
      Field("sessionKey", &CallBody::sessionKey).Lenient(),
      Field("model", &CallBody::model).Lenient(),
  });
  return t;
}

base::Result<CallBody> callBody(const http::Request& r) {
  Json j;
  // Invalid JSON is still an error here; only a readable body of another shape gives an empty
  // CallBody.
  VTRY(decode(r, j));
  CallBody b;
  if (j.is_object()) VTRY(base::DecodeJSON(j, b));
  return b;
}

}  // namespace

HandlerResult harnessesSessionReset(Server&, http::ResponseWriter&, http::Request& r) {
  std::string key = trimmed(VTRY(callBody(r)).sessionKey);
  // A missing or blank sessionKey arrives as an empty string; closed is the number this call
  // reports.
  int closed = harnesses::CloseWarmSessions(key);
  return Json::object({{"ok", true}, {"closed", closed}});
}

HandlerResult harnessesModels(Server&, http::ResponseWriter&, http::Request& r) {
  const std::string id = pathID(r);
  harnesses::HarnessStatus st = VTRY(findHarness(id));
  std::string refresh = trimmed(r.Query("refresh"));
  bool force = refresh == "1" || base::EqualFold(refresh, "true");
  harnesses::ModelList list = harnesses::ModelsFor(r.Context(), st, force);
  Json models = Json::array();
  for (const auto& m : list.models) models.push_back(harnesses::ToJson(m));
  return Json::object({{"id", st.id}, {"models", std::move(models)}, {"source", list.source}});
}

HandlerResult harnessesSave(Server&, http::ResponseWriter&, http::Request& r) {
  const std::string id = pathID(r);
  Json body;
  VTRY(decode(r, body));
  if (!body.is_null() && !body.is_object()) return Fail(apiError(400, "请求格式错误：应为 JSON 对象"));
  settings::HarnessConfig cfg;
  if (auto st = decodeValue(r, body, cfg); !st) return Fail(requestFormatError(st.error()));
  const bool builtin = isBuiltinID(id);
  // The pattern applies only to ids outside the built-in specs; those are accepted as they are.
  if (!builtin && !validCustomID(id)) {
    return Fail(apiError(400, "Harness 标识无效：" + id + "（仅限 1~40 位小写字母、数字、- 与 _，且以字母或数字开头）"));
  }
  // The path decides the identity: an id or custom flag sent in the body is overwritten, so a
  // request cannot save under another tool's id or present a built-in tool as custom.
  cfg.id = id;
  cfg.custom = !builtin;
  cfg.name = trimmed(cfg.name);
  cfg.driver = trimmed(cfg.driver);
  cfg.command = trimmed(cfg.command);
  cfg.model = trimmed(cfg.model);
  cfg.workDir = trimmed(cfg.workDir);
  auto saved = settings::Update([&](settings::Settings& c) -> base::Status {
    // The first entry with this id takes the new configuration in place and keeps its position;
    // further ones are erased below. Saving x into [a, x, b, X] leaves [a, x, b].
    bool replaced = false;
    for (auto& h : c.harnesses) {
      if (base::ToLower(base::TrimSpace(h.id)) == id) {
        if (!replaced) h = cfg;
        replaced = true;
      }
    }
    // One entry per id: later duplicates would override the saved one.
    if (replaced) {
      // Lives outside the predicate and is captured by reference, since erase_if may copy the
      // predicate; a flag held inside could be reset and keep a duplicate.
      bool first = true;
      std::erase_if(c.harnesses, [&](const settings::HarnessConfig& h) {
        if (base::ToLower(base::TrimSpace(h.id)) != id) return false;
        if (first) {
          first = false;
          return false;
        }
        return true;
      });
    } else {
      c.harnesses.push_back(cfg);
    }
    return {};
  });
  if (!saved) return Fail(apiError(400, "", saved.error()));
  // Looked up again after saving, so the answer is the tool's status under the stored
  // configuration and not an echo of the body.
  harnesses::HarnessStatus st = VTRY(findHarness(id));
  return harnesses::ToJson(st);
}

HandlerResult harnessesDelete(Server&, http::ResponseWriter&, http::Request& r) {
  const std::string id = pathID(r);
  auto saved = settings::Update([&](settings::Settings& c) -> base::Status {
    // Removes every entry with this id, duplicates included. An id without an entry is no error,
    // and a built-in tool loses only its saved configuration, not its spec.
    std::erase_if(c.harnesses,
                  [&](const settings::HarnessConfig& h) { return base::ToLower(base::TrimSpace(h.id)) == id; });
    return {};
  });
  if (!saved) return Fail(apiError(400, "", saved.error()));
  return harnessList();
}

HandlerResult harnessesTest(Server&, http::ResponseWriter&, http::Request& r) {
  const std::string id = pathID(r);
  // An absent model stays empty and is passed on that way. The body is read before the tool is
  // looked up, so invalid JSON is reported ahead of an unknown id.
  std::string model = trimmed(VTRY(callBody(r)).model);
  harnesses::HarnessStatus st = VTRY(findHarness(id));
  harnesses::ChatRequest req;
  req.Harness = st;
  req.Messages = {harnesses::Message{"user", "请只回复 OK"}};
  req.Model = model;
  auto res = harnesses::Chat(r.Context(), req);
  if (!res) {
    // A cancelled request keeps its own error kind; wrapping it in a 400 would make it look like a
    // failed test of the tool.
    if (res.error().Is(base::ErrorKind::kCancelled)) return Fail(res.error());
    return Fail(apiError(400, "", res.error()));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["text"] = res->Text;
  out["model"] = res->Model;
  out["elapsedMs"] = res->ElapsedMs;
  out["driver"] = res->Driver;
  return out;
}

}  // namespace velmora::server
