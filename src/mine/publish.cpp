// Publishing own styles and layouts on the community market.
#include "base/strings.h"
#include "mine/codes.h"
#include "mine/mine.h"
#include "netutil/url.h"
#include "site/client.h"

namespace velmora::mine {

const base::FieldTable<PublishOptions>& JsonTable(const PublishOptions*) {
  using P = PublishOptions;
  static const base::FieldTable<P> t("mine.PublishOptions", {
      base::Field("price", &P::price), base::Field("description", &P::description),
      base::Field("cover", &P::cover), base::Field("images", &P::images),
  });
  return t;
}

namespace {

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// Gives 0 for errors that are not service answers, so a failed connection is not taken for a 404.
int serviceStatus(const base::Error& err) {
  const auto* e = err.As<site::APIError>();
  return e ? e->Status : 0;
}

}  // namespace

// Checks the sign-in and the options before any request, answers from the stored publication when
// there is one, syncs the resource if needed and then asks the service to publish it.
base::Result<Json> Manager::Publish(const base::Context& ctx, const std::string& rawKind, const std::string& id,
                                    const PublishOptions& opts) {
  std::shared_ptr<site::Client> client = env_.site ? env_.site() : nullptr;
  if (!client || !client->LoggedIn()) return base::Fail(site::ErrLoginRequired());
  std::string kind = NormMineKind(rawKind);
  if (kind != "style" && kind != "layout") return base::Fail(bad("只能发布画风或图型"));
  if (opts.price < 1) return base::Fail(bad("画风和图型不允许免费分享，最低 1 积分"));
  if (opts.price > 500) return base::Fail(bad("画风和图型定价最高 500 积分"));
  std::string description(base::TrimSpace(opts.description));
  size_t n = base::RuneCount(description);
  if (!description.empty() && (n < 8 || n > 300)) {
    return base::Fail(bad("若填写公开简介，需要 8 到 300 字（请勿填写特征提示词）"));
  }
  if (!opts.cover.empty() && opts.cover.rfind("data:image/", 0) != 0) return base::Fail(bad("封面图格式无效"));
  if (opts.images.size() > 9) return base::Fail(bad("示例图最多 9 张"));

  // A stored publication ends the call here, so a repeat with another price or cover sends
  // nothing. More than 2 characters are required, which rules out an empty {}.
  if (auto pub = env_.db->GetDoc("resource_publish", id); pub && pub->Data.size() > 2) {
    auto rec = base::ParseJSON(pub->Data);
    return Json{{"ok", true}, {"published", rec ? *rec : Json(nullptr)}, {"idempotent", true}, {"siteBase", client->Base()}};
  }
  auto doc = env_.db->GetDoc(kind, id);
  if (!doc || doc->Deleted) return base::Fail(bad("找不到这个自建资源"));
  // Runs a full sync and reads the document again, since the push may have changed its RemoteID
  // and revision. A document still dirty or without a RemoteID was not accepted, and publishing it
  // would offer an outdated state.
  auto synced = [&]() -> base::Result<store::Doc> {
    VTRY(sync_->Sync(ctx));
    auto again = env_.db->GetDoc(kind, id);
    if (!again || again->Deleted || again->RemoteID.empty() || again->Dirty) {
      return base::Fail(bad("资源还没同步到网站（可能存在版本冲突），请先在「我的」里点同步后再发布"));
    }
    return *again;
  };
  store::Doc current = *doc;
  if (current.Dirty || current.RemoteID.empty()) current = VTRY(synced());

  Json body{{"price", opts.price}};
  if (!description.empty()) body["description"] = description;
  if (!opts.cover.empty()) body["cover"] = opts.cover;
  if (!opts.images.empty()) body["images"] = opts.images;
  auto send = [&](const store::Doc& d) {
    return client->Send(ctx, "POST", "/api/v1/me/resources/" + netutil::PathEscape(d.RemoteID) + "/publish", &body);
  };
  auto res = send(current);
  if (!res && serviceStatus(res.error()) == 404) {
    // The service lost the resource: send it again as new, then ask once more.
    current.Dirty = true;
    // With revision 0 Syncer::push leaves out baseRevision, which sends the resource as a new one.
    current.RemoteRev = 0;
    (void)env_.db->PutDoc(current);
    // If this sync fails too, res still holds the 404 and is returned as the error below.
    if (auto again = synced()) res = send(*again);
  }
  if (!res) {
    const auto* e = res.error().As<site::APIError>();
    // A 403 is read as a missing publish scope unless its code says the price is above the level
    // cap; that one passes through unchanged.
    if (e && e->Status == 403 && e->Code != "price_above_level_cap") {
      site::APIError scoped{403, "scope_required", "当前登录授权不包含发布权限，请在设置里退出后重新登录Velmora账号", e->Raw};
      return base::Fail(site::MakeAPIError(std::move(scoped)).WithCode("scope_required"));
    }
    return base::Fail(res.error());
  }
  auto ans = base::ParseJSON(*res);
  Json published = ans && ans->is_object() && ans->contains("published") ? (*ans)["published"] : Json(nullptr);
  std::string raw = published.is_null() ? std::string() : published.dump();
  // null gives an empty string and {} two characters, so both fail here; what passes also meets
  // the size test on the stored record above.
  if (raw.size() < 3) return base::Fail(base::Error("网站没有返回发布结果，请稍后在网站上确认"));
  store::Doc rec;
  rec.Kind = "resource_publish";
  rec.ID = id;
  rec.Name = current.Name;
  rec.Data = raw;
  (void)env_.db->PutDoc(rec);  // the service holds the publication; the record only saves a request
  if (env_.invalidateCommunityCache) env_.invalidateCommunityCache();
  if (env_.emit) env_.emit("resource_published", Json{{"id", id}});
  return Json{{"ok", true}, {"published", published}, {"siteBase", client->Base()}};
}

}  // namespace velmora::mine
