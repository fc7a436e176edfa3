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
  if (git.find('/') != std::string::npos) {
    if (::access(git.c_str(), X_OK) == 0) return git;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / git;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

bool CodeAddressAllowed(std::string_view url) {
  auto u = netutil::ParseURL(base::TrimSpace(url));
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
  static const RE2 re(R"(([A-Za-z0-9_.-]+)/([A-Za-z0-9_.-]+?)(?:\.git)?/?)");
  std::string owner, repo;
  if (!RE2::FullMatch(t, re, &owner, &repo)) return std::nullopt;
  return std::make_pair(owner, repo);
}

base::Status CheckGitValue(std::string_view value, std::string_view what) {
  std::string_view v = base::TrimSpace(value);
  if (!v.empty() && v[0] == '-') return base::Fail(base::InvalidArgument(std::string(what) + " 不能以 - 开头"));
  if (base::HasControlBytes(v)) return base::Fail(base::InvalidArgument(std::string(what) + " 含有控制字符"));
  return base::Ok();
}

base::Status CheckGitAddress(const InstallSources& src, std::string_view url) {
  VTRY(CheckGitValue(url, "Git 仓库地址"));
  std::string_view u = base::TrimSpace(url);
  for (const auto& p : src.gitProtocols) {
    if (p == "https" && CodeAddressAllowed(u) && u.rfind("https://", 0) == 0) return base::Ok();
    if (p != "https" && u.rfind(p + "://", 0) == 0) return base::Ok();
  }
  return base::Fail(base::InvalidArgument("Git 仓库地址必须是 https:// 链接：" + std::string(u)));
}

std::vector<std::string> GitSafetyArgs(const InstallSources& src) {
  std::vector<std::string> a = {"-c", "protocol.allow=never", "-c", "core.symlinks=false",
                                "-c", "core.hooksPath=/dev/null", "-c", "credential.helper="};
  for (const auto& p : src.gitProtocols) {
    a.push_back("-c");
    a.push_back("protocol." + p + ".allow=always");
  }
  return a;
}

base::Result<std::string> DownloadBytes(const base::Context& ctx, const InstallSources& src, const std::string& url,
                                        int64_t limit, base::Duration timeout) {
  netutil::Request req;
  req.url = url;
  req.timeout = timeout;
  req.max_body = limit;
  req.truncate_body = true;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  auto resp = VTRY(src.client()->Do(ctx, req));
  if (resp.status != 200) return base::Fail(base::Errorf("HTTP {}", resp.status));
  return std::move(resp.body);
}

}  // namespace velmora::plugins
