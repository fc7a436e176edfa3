/*
 * Decides which addresses plugin code may come from and supplies the HTTP client and git options
 * that hold a fetch to that decision. The checks build on one another: links and git addresses
 * both rest on the parsed-address rule, and the git guard starts from the git address check. The
 * guard's options must go to the git run that follows, since they tie it to the address just
 * checked. Downloads apply none of the text rules themselves, so a caller tests the link first and
 * the client guards the connection.
 */
#include "plugins/install_sources.h"

#include <filesystem>
#include <re2/re2.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "netutil/ipaddr.h"
#include "netutil/url.h"

namespace velmora::plugins {

namespace fs = std::filesystem;

// The fallback is built once, on first use, and shared by all sources without a client of their
// own. The result is a reference, so a configured client must not be replaced while a caller holds
// it.
const std::shared_ptr<netutil::Client>& InstallSources::client() const {
  static const std::shared_ptr<netutil::Client> fallback = [] {
    netutil::GuardOptions g;
    // Local registries and markets on this machine are allowed on purpose (see CodeAddressAllowed);
    // every other private range stays refused.
    g.address_allowed = [](const netutil::IP& ip) { return netutil::IsLoopbackIP(ip) || !netutil::IsBlockedAddress(ip); };
    g.max_body = int64_t(2) << 30;
    return netutil::NewGuardedClient(std::chrono::minutes(10), g);
  }();
  return http ? http : fallback;
}

std::optional<std::string> InstallSources::gitProgram() const {
  if (git.empty()) return std::nullopt;
  // A value with a slash is a path and is tested as it stands, with no search.
  if (git.find('/') != std::string::npos) {
    if (::access(git.c_str(), X_OK) == 0) return git;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    // Shells read an empty PATH entry as the current directory; skipping it keeps a git lying
    // there from being picked up that way.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / git;
    std::error_code ec;
    // Directories can carry the execute bit too, so access alone would not be enough.
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

bool CodeAddressAllowed(std::string_view url) {
  auto u = netutil::ParseURL(base::TrimSpace(url));
  // User information is refused because the text before "@" can look like the host while the
  // connection goes to the name after it.
  if (!u || u->host.empty() || !u->user.empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "localhost");
}

bool LinkAllowed(std::string_view raw) {
  std::string_view url = base::TrimSpace(raw);
  bool prefix = url.rfind("https://", 0) == 0 || url.rfind("http://127.0.0.1", 0) == 0 ||
                url.rfind("http://localhost", 0) == 0;
  return prefix && CodeAddressAllowed(url);
}

std::optional<std::pair<std::string, std::string>> MatchGitHubRepo(std::string_view text, const std::string& host,
                                                                    bool allowBare) {
  std::string t(base::TrimSpace(text));
  std::string prefix = "https://" + host + "/";
  bool had = false;
  if (t.rfind(prefix, 0) == 0) {
    t = t.substr(prefix.size());
    had = true;
  }
  if (!had && !allowBare) return std::nullopt;
  // The repo group is lazy so that the optional suffix gets ".git": "owner/demo.git/" gives
  // "demo". Deeper paths such as "owner/demo/tree/main" do not match.
  static const RE2 re(R"(([A-Za-z0-9_.-]+)/([A-Za-z0-9_.-]+?)(?:\.git)?/?)");
  std::string owner, repo;
  if (!RE2::FullMatch(t, re, &owner, &repo)) return std::nullopt;
  return std::make_pair(owner, repo);
}

base::Status CheckGitValue(std::string_view value, std::string_view what) {
  std::string_view v = base::TrimSpace(value);
  // Tested after trimming, so leading spaces cannot hide the dash.
  if (!v.empty() && v[0] == '-') return base::Fail(base::InvalidArgument(std::string(what) + " 不能以 - 开头"));
  if (base::HasControlBytes(v)) return base::Fail(base::InvalidArgument(std::string(what) + " 含有控制字符"));
  return base::Ok();
}

base::Status CheckGitAddress(const InstallSources& src, std::string_view url) {
  VTRY(CheckGitValue(url, "Git 仓库地址"));
  std::string_view u = base::TrimSpace(url);
  for (const auto& p : src.gitProtocols) {
    // The prefix is needed as well, because CodeAddressAllowed also admits http on loopback.
    if (p == "https" && CodeAddressAllowed(u) && u.rfind("https://", 0) == 0) return base::Ok();
    if (p != "https" && u.rfind(p + "://", 0) == 0) return base::Ok();
  }
  return base::Fail(base::InvalidArgument("Git 仓库地址必须是 https:// 链接：" + std::string(u)));
}

std::vector<std::string> GitSafetyArgs(const InstallSources& src) {
  // The first setting forbids every transport by default, and the per-protocol ones added below
  // override it. With symlinks off, git checks a link out as a small text file; the empty helper
  // clears any configured credential helpers.
  std::vector<std::string> a = {"-c", "protocol.allow=never", "-c", "core.symlinks=false",
                                "-c", "core.hooksPath=/dev/null", "-c", "credential.helper="};
  for (const auto& p : src.gitProtocols) {
    a.push_back("-c");
    a.push_back("protocol." + p + ".allow=always");
  }
  return a;
}

base::Result<std::vector<std::string>> GuardGitAddress(const base::Context& ctx, const InstallSources& src,
                                                       std::string_view rawURL) {
  VTRY(CheckGitAddress(src, rawURL));
  std::string_view url = base::TrimSpace(rawURL);
  if (url.rfind("https://", 0) != 0) return std::vector<std::string>{};
  auto refuse = [&] { return base::Fail(base::Error("Git 仓库地址指向本机或内网，已拒绝：" + std::string(url), base::ErrorKind::kPermission)); };
  auto u = netutil::ParseURL(url);
  if (!u || u->host.empty()) return base::Fail(base::InvalidArgument("Git 仓库地址格式不正确：" + std::string(url)));
  // The host as written: the parser turns numeric aliases (2130706433, 0x7f.1) into the address
  // they stand for, and git reads them the same way.
  std::string_view written = url.substr(8);
  written = written.substr(0, written.find_first_of("/?#"));
  // In brackets a colon belongs to the address, otherwise it starts the port: "[::1]:8080" becomes
  // "[::1]", and the brackets are dropped below.
  if (written.size() && written[0] == '[') {
    written = written.substr(0, written.find(']') + 1);
  } else {
    written = written.substr(0, written.find(':'));
  }
  std::string writtenHost = base::AsciiLower(base::Trim(written, "[]"));
  if (writtenHost != u->host) return refuse();
  const bool writtenLoopback = u->host == "127.0.0.1" || u->host == "localhost" || u->host == "::1";
  std::vector<std::string> addrs;
  if (auto ip = netutil::ParseHostIP(u->host)) {
    if (netutil::ParseIP(u->host) == std::nullopt) return refuse();
    addrs.push_back(ip->String());
  } else {
    auto found = src.resolver ? src.resolver(ctx, u->host) : netutil::SystemResolve(ctx, u->host);
    if (!found) return base::Fail(base::Error::Prefix("无法解析 Git 仓库地址：", found.error()));
    addrs = std::move(*found);
  }
  std::optional<netutil::IP> chosen;
  for (const auto& a : addrs) {
    auto ip = netutil::ParseIP(a);
    // Every address of the name must pass, or a later connection attempt could use another one.
    if (!ip) return refuse();
    bool ok = netutil::IsLoopbackIP(*ip) ? writtenLoopback : !netutil::IsBlockedAddress(*ip);
    if (!ok) return refuse();
    if (!chosen) chosen = *ip;
  }
  // A lookup that succeeds with no addresses leaves nothing to pin.
  if (!chosen) return refuse();
  // IPv6 hosts and addresses in brackets, as curl's resolve entries take them.
  auto bracketed = [](const std::string& a) { return std::string(1, '[').append(a).append(1, ']'); };
  std::string host = u->host.find(':') != std::string::npos ? bracketed(u->host) : u->host;
  std::string addr = chosen->v4 ? chosen->String() : bracketed(chosen->String());
  // The entry is host, port and address joined by colons, so curl connects to the checked address
  // without a second lookup, while the certificate is still matched against the host name.
  return std::vector<std::string>{"-c", "http.followRedirects=false", "-c",
                                  "http.curloptResolve=" + host + ":" + std::to_string(u->EffectivePort()) + ":" + addr};
}

base::Result<std::string> DownloadBytes(const base::Context& ctx, const InstallSources& src, const std::string& url,
                                        int64_t limit, base::Duration timeout) {
  netutil::Request req;
  req.url = url;
  req.timeout = timeout;
  req.max_body = limit;
  // A longer body is cut, not reported, so a caller that parses it must expect incomplete text.
  req.truncate_body = true;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  auto resp = VTRY(src.client()->Do(ctx, req));
  if (resp.status != 200) return base::Fail(base::Errorf("HTTP {}", resp.status));
  // The body is a member of resp, which a plain return would copy; the move avoids that for large
  // downloads.
  return std::move(resp.body);
}

}  // namespace velmora::plugins
