/*
 * Obtains the ranking for one kind, keeps it as JSON text in the response cache, and derives a
 * personal order from it. FromJson reads the service's answer and the cached text alike, and
 * ToJson writes the latter. The cache entry has no viewer in its key and still holds the plan;
 * viewerRanking computes the order from that plan and the stored account name on its own copy,
 * then clears the plan.
 */
#include "catalog/ranking.h"

#include "base/json_codec.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "catalog/ranking_plan.h"
#include "site/client.h"
#include "site/paths.h"
#include "store/store.h"

namespace velmora::catalog {

using base::Json;

Json ResourceRanking::ToJson() const {
  Json j = Json::object();
  j["ok"] = OK;
  j["kind"] = Kind;
  if (!Day.empty()) j["day"] = Day;
  j["order"] = Order;
  if (Quality.is_object() && !Quality.empty()) j["quality"] = base::SortedKeys(Quality);
  if (Stale) j["stale"] = true;
  if (!Plan.empty()) j["plan"] = base::RawJSON(Plan);
  return j;
}

base::Result<ResourceRanking> ResourceRanking::FromJson(std::string_view data) {
  Json j = VTRY(base::ParseJSON(data));
  ResourceRanking r;
  r.OK = false;  // a decoded answer says so itself
  // A null answer from the service leaves OK false, so resourceRankingOf treats it as a failure.
  if (j.is_null()) return r;
  if (!j.is_object()) {
    return base::Fail(base::MismatchError("", base::JsonKind::kObject, j));
  }
  // quality and plan keep their own rules below.
  static const base::FieldTable<ResourceRanking> table("server.ResourceRanking", {
      base::Field("ok", &ResourceRanking::OK),
      base::Field("kind", &ResourceRanking::Kind),
      base::Field("day", &ResourceRanking::Day),
      base::Field("order", &ResourceRanking::Order),
      base::Field("stale", &ResourceRanking::Stale),
  });
  VTRY(table.Decode(j, r));
  if (auto q = j.find("quality"); q != j.end() && !q->is_null()) {
    if (!q->is_object()) {
      return base::Fail(base::MismatchError("quality", base::JsonKind::kObject, *q));
    }
    r.Quality = *q;
  }
  // The plan stays raw; a null plan is no plan.
  if (auto p = j.find("plan"); p != j.end() && !p->is_null()) r.Plan = base::Marshal(*p);
  // Its shape is not checked here: a plan that does not decode later costs the viewer the personal
  // order, not the whole ranking.
  return r;
}

std::string normalizeRankingKind(std::string_view kind) {
  return base::EqualFold(base::TrimSpace(kind), "layout") ? "layout" : "style";
}

ResourceRanking resourceRankingOf(const CatalogEnv& env, const base::Context& ctx, std::string_view kindIn,
                                  bool refresh) {
  std::string kind = normalizeRankingKind(kindIn);
  ResourceRanking def;
  def.Kind = kind;
  if (!env.site) return def;
  std::string key = std::string(kRankingCachePrefix) + env.site->Base() + ":" + kind;
  // One entry serves both ages, 300 seconds and 24 hours. A copy that does not decode counts as
  // absent.
  auto cached = [&](base::Duration age) -> std::optional<ResourceRanking> {
    if (!env.cacheGet) return std::nullopt;
    auto raw = env.cacheGet(key, age);
    if (!raw) return std::nullopt;
    auto r = ResourceRanking::FromJson(*raw);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  if (!refresh) {
    if (auto r = cached(kRankingFresh)) return std::move(*r);
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, kRankingDeadline);
  auto raw = env.site->Raw(rctx, "GET", std::string(site::paths::kResourceRanking) + "?kind=" + netutil::QueryEscape(kind),
                           nullptr, false);
  cancel();
  if (raw) {
    auto r = ResourceRanking::FromJson(*raw);
    // A refused or empty answer is handled like a failed request, so it does not replace an older
    // good copy in the cache.
    if (r && r->OK && !r->Order.empty()) {
      r->Kind = kind;
      if (env.cacheSet) {
        try {
          env.cacheSet(key, base::Marshal(r->ToJson()));
        } catch (...) {
        }
      }
      return std::move(*r);
    }
  }
  // Also reached when a refresh fails: a copy just ten seconds old then comes back marked stale.
  if (auto r = cached(kRankingStale)) {
    r->Stale = true;
    return std::move(*r);
  }
  return def;
}

std::vector<std::string> viewerRankingOrder(const CatalogEnv& env, const ResourceRanking& r) {
  if (r.Plan.empty() || !env.site || !env.db || env.site->Token().empty()) return r.Order;
  Json acct;
  std::string user;
  if (env.db->GetKV("account_user", acct) && acct.is_object()) {
    auto u = acct.find("username");
    if (u != acct.end() && u->is_string()) user = base::ToLower(base::TrimSpace(u->get<std::string>()));
  }
  if (user.empty()) return r.Order;
  auto parsed = base::ParseJSON(r.Plan);
  if (!parsed) return r.Order;
  auto plan = RankingPlan::FromJson(*parsed);
  if (!plan || plan->Bands.empty() || plan->Day.empty()) return r.Order;
  // With day D, kind style and account name Viewer7 the seed is D|style|viewer7, so letter case
  // and outer spaces in the name do not change the order.
  std::string seed = plan->Day + "|" + r.Kind + "|" + user;
  auto order = arrangeRankingPlan(seed, *plan);
  if (order.empty()) return r.Order;
  return order;
}

ResourceRanking viewerRanking(const CatalogEnv& env, const base::Context& ctx, std::string_view kind,
                              bool refresh) {
  ResourceRanking r = resourceRankingOf(env, ctx, kind, refresh);
  // The order has to be computed before the plan is cleared, because it is read from there.
  r.Order = viewerRankingOrder(env, r);
  r.Plan.clear();
  return r;
}

}  // namespace velmora::catalog
