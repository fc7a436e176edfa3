/*
 * Maps queue entries and the queue snapshot to JSON and holds the rules the hooks build on: how
 * the list is capped, which prices and settings belong to a kind, and how a publishing error is
 * read. The error functions look at the evidence in the error: an API answer with status 409 is a
 * duplicate, any API answer shows that the service has replied, and some transport failures leave
 * the result open.
 */
#include "autoshare/item.h"

#include <chrono>

#include "base/strings.h"
#include "netutil/http.h"
#include "netutil/url.h"
#include "site/client.h"

namespace velmora::autoshare {

const base::FieldTable<Item>& JsonTable(const Item*) {
  static const base::FieldTable<Item> t("autoshare.Item", {
      base::Field("id", &Item::ID),
      base::Field("kind", &Item::Kind),
      base::Field("targetId", &Item::TargetID),
      base::Field("targetType", &Item::TargetType).OmitEmpty(),
      base::Field("title", &Item::Title),
      base::Field("thumb", &Item::Thumb).OmitEmpty(),
      base::Field("price", &Item::Price),
      base::Field("status", &Item::Status),
      base::Field("reason", &Item::Reason).OmitEmpty(),
      base::Field("url", &Item::URL).OmitEmpty(),
      base::Field("historical", &Item::Historical).OmitEmpty(),
      base::Field("userSkipped", &Item::UserSkipped).OmitEmpty(),
      base::Field("interrupted", &Item::Interrupted).OmitEmpty(),
      base::Field("createdAt", &Item::CreatedAt),
      base::Field("scheduledAt", &Item::ScheduledAt).OmitEmpty(),
      base::Field("publishedAt", &Item::PublishedAt).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<Snapshot>& JsonTable(const Snapshot*) {
  static const base::FieldTable<Snapshot> t("autoshare.Snapshot", {
      base::Field("config", &Snapshot::Config),
      base::Field("loggedIn", &Snapshot::LoggedIn),
      base::Field("pendingCount", &Snapshot::PendingCount),
      base::Field("failedCount", &Snapshot::FailedCount),
      base::Field("serverNow", &Snapshot::ServerNow),
      base::Field("items", &Snapshot::Items),
  });
  return t;
}

std::vector<Item> CapItems(std::vector<Item> items) {
  // A list within the limit keeps its order; a longer one comes back with the active entries
  // first.
  if (items.size() <= kMaxItems) return items;
  std::vector<Item> active, done;
  // Active entries are never dropped, so the result can exceed kMaxItems when many are waiting.
  for (auto& it : items) (it.Active() ? active : done).push_back(std::move(it));
  // Sizes are unsigned, so the comparison must come before the subtraction or it would wrap. With,
  // say, a limit of 100, a minimum of 10 and 95 active entries, 10 finished ones stay and the list
  // holds 105.
  size_t keep = std::max(kMinFinishedKept, kMaxItems > active.size() ? kMaxItems - active.size() : 0);
  // Cuts from the end, so the finished entries that stood first in the list survive.
  if (done.size() > keep) done.resize(keep);
  for (auto& it : done) active.push_back(std::move(it));
  return active;
}

std::string localThumbURL(std::string_view text) {
  std::string t(base::TrimSpace(text));
  constexpr std::string_view kPrefix = "/files/local?path=";
  if (t.rfind(kPrefix, 0) != 0) return t;
  std::string p(base::TrimSpace(netutil::QueryValue(std::string_view(t).substr(t.find('?') + 1), "path")));
  // Without a usable path value the address itself is kept, so a non-blank text never turns blank.
  return p.empty() ? t : p;
}

// Works take fixed steps, the other kinds a range; an unknown kind allows no price.
// MaybeScheduleInspiration and MaybeScheduleMine spell out the same ranges, so change them
// together.
bool PriceAllowed(std::string_view kind, int64_t price) {
  if (kind == "work") {
    return price == 1 || price == 2 || price == 3 || price == 5 || price == 10 || price == 20;
  }
  if (kind == "inspiration") return price >= 1 && price <= 20;
  if (kind == "style" || kind == "layout") return price >= 1 && price <= 500;
  return false;
}

std::string PriceMessage(std::string_view kind) {
  if (kind == "work") return "作品积分须为 1 / 2 / 3 / 5 / 10 / 20 之一";
  if (kind == "inspiration") return "灵感库积分须在 1~20 之间";
  return "我的画风与图型积分须在 1~500 之间";
}

// The pointer leads into c, which must outlive it; an unknown kind gives null.
const settings::AutoShareCategory* CategoryOf(const settings::AutoShareConfig& c, std::string_view kind) {
  if (kind == "work") return &c.works;
  if (kind == "inspiration") return &c.inspirations;
  if (kind == "style") return &c.styles;
  if (kind == "layout") return &c.layouts;
  return nullptr;
}

std::string compactAutoShareError(const base::Error& err) {
  if (site::IsLoginRequired(err)) return "未登录Velmora账号";
  if (const auto* api = err.As<site::APIError>(); api && api->Code == "price_above_level_cap") {
    return "默认积分超出当前创作者等级上限，请点击价格调低后重试";
  }
  std::string t(base::TrimSpace(err.message()));
  // Counted in characters, so a cut message has 120 of them plus the ellipsis.
  if (base::RuneCount(t) > 120) t = base::TruncateRunes(t, 120) + "…";
  return t;
}

std::pair<std::string, bool> duplicateAutoShareSkipReason(const base::Error& err) {
  const auto* api = err.As<site::APIError>();
  // Only status 409 counts: the same code under another status stays an ordinary error.
  if (!api || api->Status != 409) return {"", false};
  std::string code(base::TrimSpace(api->Code));
  if (code == "duplicate_source_url") return {"社区已有相同出处的灵感，已自动跳过", true};
  if (code == "duplicate_inspiration" || code == "similar_content_blocked" || code == "similar_content_warning") {
    return {"社区已有相同或高度相似的内容，已自动跳过", true};
  }
  if (code == "already_published_as_work" || code == "already_published_as_inspiration") {
    return {"该内容已在社区发布过，已自动跳过", true};
  }
  // A 409 with an unlisted code is still a duplicate and gets the general wording.
  return {"社区已存在相同或相似内容，已自动跳过", true};
}

// Tells whether a publication without an answer may still have been carried out. A login or API
// error is itself a definite answer, so it is ruled out first; a timeout or cancellation can
// strike after the request was sent.
bool mayHaveReachedService(const base::Error& err) {
  if (site::IsLoginRequired(err) || err.As<site::APIError>()) return false;
  if (err.Is(base::ErrorKind::kDeadlineExceeded) || err.Is(base::ErrorKind::kCancelled)) return true;
  const auto* te = err.As<netutil::TransportError>();
  // Other transport failures count as open unless flagged unreachable or refused_address; an error
  // of any other type gives false.
  return te && !te->unreachable && !te->refused_address;
}

// Wall-clock time, which can jump when the system clock is set, so differences between two calls
// may even be negative.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace velmora::autoshare
