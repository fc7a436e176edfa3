// The provider API: store and delete the user's OpenAI-style providers (their keys only in the
// secret store), list a provider's models and test it. Store and delete answer with the settings
// object of GET /api/settings.
#include "airoute/route.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "providers/client.h"
#include "secrets/secrets.h"
#include "server/h_providers.h"
#include "server/h_settings.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

using base::Fail;
using base::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Provider ids end up in model references ("<id>:<model>"), so they must not hold a colon or
// blanks, and must not read as one of the other back ends' prefixes.
base::Status checkProviderID(const std::string& id) {
  bool ok = !id.empty() && base::RuneCount(id) <= 64;
  for (char c : id) {
    if (c == ':' || c == '/' || c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) ok = false;
  }
  if (base::EqualFold(id, "site") || base::EqualFold(id, "harness")) ok = false;
  if (!ok) return Fail(apiError(400, "接口标识无效：" + id));
  return {};
}

base::Status checkBaseURL(const settings::Provider& p) {
  auto b = providers::BaseURL(p);
  if (!b) return Fail(apiError(400, "", b.error()));
  return {};
}

std::optional<settings::Provider> storedProvider(const std::string& id) {
  settings::Settings cur = settings::Get();
  if (!cur.providers) return std::nullopt;
  for (const auto& p : *cur.providers) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

// The provider a models/test call works on: the stored one, with `baseUrl` from the body when the
// body gives one (so a provider being edited can be tried before it is saved). A key in the body
// is used for this call only and never stored. The stored key goes only to the stored address:
// a call to any other address carries the body's key or none.
struct CallTarget {
  settings::Provider provider;
  std::optional<std::string> bodyKey;  // instead of the stored key: the body's, or "" for another address
};

// The optional keys of a list-models or test call; a key of another type counts as absent.
struct CallBody {
  std::string baseUrl, apiKey, model, kind;
};

const base::FieldTable<CallBody>& JsonTable(const CallBody*) {
  using base::Field;
  static const base::FieldTable<CallBody> t("server.providerCall", {
      Field("baseUrl", &CallBody::baseUrl).Lenient(),
      Field("apiKey", &CallBody::apiKey).Lenient(),
      Field("model", &CallBody::model).Lenient(),
      Field("kind", &CallBody::kind).Lenient(),
  });
  return t;
}

std::string withoutTrailingSlashes(std::string_view url) {
  std::string out = trimmed(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

base::Result<CallTarget> callTarget(http::Request& r, CallBody& body) {
  Json j;
  VTRY(decode(r, j));
  if (!j.is_null() && !j.is_object()) return Fail(apiError(400, "请求格式错误：应为 JSON 对象"));
  VTRY(base::DecodeJSON(j, body));  // every key is lenient: nothing to refuse
  const std::string id = trimmed(r.PathValue("id"));
  CallTarget t;
  auto stored = storedProvider(id);
  std::string baseOverride = trimmed(body.baseUrl);
  if (stored) {
    t.provider = *stored;
  } else if (!baseOverride.empty()) {
    t.provider.id = id;
    t.provider.kind = "openai";
    t.provider.enabled = true;
  } else {
    return Fail(apiError(404, "未找到该自定义接口：" + id));
  }
  if (!baseOverride.empty()) {
    if (!stored || withoutTrailingSlashes(baseOverride) != withoutTrailingSlashes(stored->baseUrl)) {
      t.bodyKey = std::string();
    }
    t.provider.baseUrl = baseOverride;
  }
  if (std::string k = trimmed(body.apiKey); !k.empty()) t.bodyKey = std::move(k);
  VTRY(checkBaseURL(t.provider));
  return t;
}

}  // namespace

HandlerResult providersSave(Server& s, http::ResponseWriter& w, http::Request& r) {
  Json body;
  VTRY(decode(r, body));
  if (!body.is_object()) return Fail(apiError(400, "请求格式错误：应为 JSON 对象"));
  settings::Provider p;
  if (auto st = settings::Decode(body, p); !st) return Fail(requestFormatError(st.error()));
  std::string apiKey;
  if (auto it = body.find("apiKey"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(apiError(400, "请求格式错误：apiKey 须为文本"));
    apiKey = trimmed(it->get<std::string>());
  }
  p.id = trimmed(p.id);
  p.name = trimmed(p.name);
  p.kind = trimmed(p.kind);
  if (p.kind.empty()) p.kind = "openai";
  p.purpose = base::AsciiLower(base::TrimSpace(p.purpose));
  p.baseUrl = trimmed(p.baseUrl);
  while (!p.baseUrl.empty() && p.baseUrl.back() == '/') p.baseUrl.pop_back();
  if (p.id.empty()) p.id = base::NewID("prov");
  VTRY(checkProviderID(p.id));
  VTRY(checkBaseURL(p));
  std::vector<settings::Model> models;
  for (auto m : p.models) {
    m.id = trimmed(m.id);
    if (m.id.empty()) continue;
    m.label = trimmed(m.label);
    m.kind = base::AsciiLower(base::TrimSpace(m.kind));
    models.push_back(std::move(m));
  }
  p.models = std::move(models);

  const bool known = storedProvider(p.id).has_value();
  if (!apiKey.empty()) {
    if (auto st = secrets::Set("provider:" + p.id, apiKey); !st) {
      // The store's own kind and code decide the status (no keyring at all is 503 with advice).
      return Fail(base::Error::Prefix("保存接口密钥失败：", st.error()));
    }
  }
  auto saved = settings::Update([&](settings::Settings& c) -> base::Status {
    if (!c.providers) c.providers.emplace();
    bool replaced = false;
    for (auto& cur : *c.providers) {
      if (cur.id == p.id) {
        cur = p;
        replaced = true;
        break;
      }
    }
    if (!replaced) c.providers->push_back(p);
    return {};
  });
  if (!saved) {
    // A key stored for a provider that could not be saved would be left without an owner.
    if (!known && !apiKey.empty()) (void)secrets::Delete("provider:" + p.id);
    return Fail(apiError(400, "", saved.error()));
  }
  return getSettings(s, w, r);
}

HandlerResult providersDelete(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string id = trimmed(r.PathValue("id"));
  if (!storedProvider(id)) return Fail(apiError(404, "未找到该自定义接口：" + id));
  auto saved = settings::Update([&](settings::Settings& c) -> base::Status {
    if (!c.providers) return {};
    std::erase_if(*c.providers, [&](const settings::Provider& p) { return p.id == id; });
    return {};
  });
  if (!saved) return Fail(apiError(400, "", saved.error()));
  if (auto st = secrets::Delete("provider:" + id); !st) {
    base::Logf("删除接口 {} 的密钥失败：{}", id, st.error().message());
  }
  return getSettings(s, w, r);
}

HandlerResult providersModels(Server&, http::ResponseWriter&, http::Request& r) {
  CallBody body;
  CallTarget t = VTRY(callTarget(r, body));
  auto models = providers::ListModels(r.Context(), t.provider, t.bodyKey);
  if (!models) return Fail(apiError(400, "获取模型列表失败：", models.error()));
  Json list = Json::array();
  for (const auto& m : *models) list.push_back(Json::object({{"id", m.id}, {"label", m.label}}));
  return Json::object({{"models", std::move(list)}});
}

HandlerResult providersTest(Server&, http::ResponseWriter&, http::Request& r) {
  CallBody body;
  CallTarget t = VTRY(callTarget(r, body));
  std::string model = trimmed(body.model);
  std::string kind = trimmed(body.kind);
  auto res = providers::TestProvider(r.Context(), t.provider, model, kind, t.bodyKey);
  if (!res) return Fail(apiError(400, "", res.error()));
  Json out = Json::object();
  out["ok"] = true;
  out["elapsedMs"] = res->elapsedMs;
  out["text"] = res->text;
  if (!res->model.empty()) out["model"] = res->model;
  else out["modelCount"] = res->modelCount;
  return out;
}

}  // namespace velmora::server
