/*
 * Decides which links may be fetched and turns fetch failures into text for the user. Names and
 * address literals are judged here without a lookup; the addresses a name resolves to are judged
 * by the guarded client while it connects. The same check serves a first link and each redirect,
 * and the two error readers at the end recognise its messages.
 */
#include "inspirations/fetch_guard.h"

#include "base/strings.h"
#include "netutil/ipaddr.h"
#include "netutil/url.h"

namespace velmora::inspirations {

namespace {
// These texts double as markers: guardErrorText and isRefusedAddress find a cause by comparing
// with them.
constexpr char kBadLink[] = "请输入有效的 http:// 或 https:// 链接";
constexpr char kLocalLink[] = "出于安全限制，不支持抓取本机或局域网地址";
constexpr char kTooManyRedirects[] = "重定向次数过多";
}  // namespace

std::optional<std::string> isBareURL(std::string_view text) {
  std::string_view t = base::Trim(base::TrimSpace(text), "<>\"'");
  // A link inside a sentence fails here because of the space between the words.
  if (t.empty() || t.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  auto u = netutil::ParseURL(t);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return std::nullopt;
  return std::string(t);
}

bool isBlockedIP(const netutil::IP& ip) { return netutil::IsBlockedAddress(ip); }

bool isPrivateOrLocalHost(std::string_view host) {
  std::string h = base::AsciiLower(base::TrimSpace(host));
  if (h.empty() || h == "localhost") return true;
  for (std::string_view suf : {".localhost", ".local", ".internal"}) {
    // The strict size test demands something before the suffix: "printer.local" matches, ".local"
    // alone does not.
    if (h.size() > suf.size() && h.compare(h.size() - suf.size(), suf.size(), suf) == 0) return true;
  }
  if (auto ip = netutil::ParseHostIP(h)) return isBlockedIP(*ip);
  return false;
}

base::Status validatePublicHTTPURL(const netutil::URL* u) {
  // Tested before the local check, so a missing host gives the bad-link text, although
  // isPrivateOrLocalHost also returns true for an empty one.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Fail(base::InvalidArgument(kBadLink));
  }
  if (isPrivateOrLocalHost(u->host)) return base::Fail(base::Error(kLocalLink, base::ErrorKind::kPermission));
  return {};
}

netutil::GuardedClient newSafeExtractHTTPClient(base::Duration limit, netutil::GuardOptions guard) {
  // These three settings replace the caller's; the other guard options pass through.
  guard.refuse_mixed_names = true;
  guard.max_redirects = 10;  // the check below stops first
  guard.check_redirect = [](const netutil::URL& next, const netutil::Request&, int hops) -> base::Status {
    // With hops at 4 the sum is 5 and the target is checked; at 5 it is 6 and the redirect is
    // refused.
    if (hops + 1 >= 6) return base::Fail(base::Error(kTooManyRedirects));
    return validatePublicHTTPURL(&next);
  };
  return netutil::NewGuardedClient(limit, std::move(guard));
}

std::string guardErrorText(const base::Error& e) {
  for (const base::Error* x = &e; x; x = x->cause()) {
    if (x->message() == kTooManyRedirects || x->message() == kLocalLink || x->message() == kBadLink) return x->message();
  }
  if (const auto* te = e.As<netutil::TransportError>()) {
    if (te->refused_address) return "出于安全限制，目标域名解析到本机或局域网地址";
    if (!te->lookup_host.empty()) return "无法解析域名 " + te->lookup_host;
  }
  // The last resort, for errors whose cause survives just as part of a longer message.
  std::string m = e.message();
  for (std::string_view s : {kTooManyRedirects, kLocalLink, kBadLink}) {
    if (m.find(s) != std::string::npos) return std::string(s);
  }
  return m;
}

bool isRefusedAddress(const base::Error& e) {
  for (const base::Error* x = &e; x; x = x->cause()) {
    if (const auto* te = x->As<netutil::TransportError>(); te && te->refused_address) return true;
    // Handlers keep only the words of the cause ("抓取网页失败：…").
    const std::string& m = x->message();
    // The second phrase is part of the sentence guardErrorText returns for a refused address, so
    // the two must change together.
    if (m.find(kLocalLink) != std::string::npos || m.find("解析到本机或局域网地址") != std::string::npos) return true;
  }
  return false;
}

}  // namespace velmora::inspirations
