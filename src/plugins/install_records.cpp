/*
 * Keeps the origin record of an installed plugin and finds out what that origin offers now.
 * Reading prefers the JSON record, then a link marker, then a record derived from the source text,
 * so a folder without usable JSON can still get one. Saving by plugin id checks the folder and
 * then goes through the same writer as a direct write. The remote lookups fall back from one
 * source to the next and fail only when none yields a value. The version and commit comparisons
 * work on text alone and answer false for input they cannot use.
 */
#include "plugins/install_records.h"

#include <chrono>
#include <filesystem>
#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "netutil/url.h"
#include "platform/process.h"
#include "plugins/community.h"
#include "netutil/http.h"

namespace velmora::plugins {

namespace fs = std::filesystem;
using base::Field;

// Built once and shared by encoding and decoding. Only type lacks OmitEmpty, and ReadInstallMeta
// rejects a record whose type is empty.
const base::FieldTable<InstallMeta>& JsonTable(const InstallMeta*) {
  static const base::FieldTable<InstallMeta> t("plugins.InstallMeta", {
      Field("type", &InstallMeta::type),
      Field("source", &InstallMeta::source).OmitEmpty(),
      Field("marketUrl", &InstallMeta::marketUrl).OmitEmpty(),
      Field("marketSource", &InstallMeta::marketSource).OmitEmpty(),
      Field("package", &InstallMeta::package).OmitEmpty(),
      Field("registry", &InstallMeta::registry).OmitEmpty(),
      Field("repoUrl", &InstallMeta::repoUrl).OmitEmpty(),
      Field("subdir", &InstallMeta::subdir).OmitEmpty(),
      Field("commit", &InstallMeta::commit).OmitEmpty(),
      Field("installedAt", &InstallMeta::installedAt).OmitEmpty(),
      Field("updatedAt", &InstallMeta::updatedAt).OmitEmpty(),
      Field("updatedFrom", &InstallMeta::updatedFrom).OmitEmpty(),
      Field("updatedTo", &InstallMeta::updatedTo).OmitEmpty(),
  });
  return t;
}

namespace {

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Trims before cutting, so trailing newlines do not use up part of the n bytes.
std::string tail(std::string_view s, size_t n) {
  s = base::TrimSpace(s);
  return std::string(s.size() > n ? s.substr(s.size() - n) : s);
}

int64_t nowMillis() { return base::UnixMillis(std::chrono::system_clock::now()); }

}  // namespace

// The tests run from the most specific form to the least, and the first match decides the type, so
// their order matters. The trimmed text is kept in source whatever the type.
std::optional<InstallMeta> DeriveInstallMeta(std::string_view sourceText, const InstallSources& src) {
  std::string s(base::TrimSpace(sourceText));
  if (s.empty()) return std::nullopt;
  InstallMeta m;
  m.source = s;
  static const RE2 marketRe(R"(market:([^\s@]+)(?:@([^\s(]+))?(?:\s*\(([^)]+)\))?)");
  std::string pkg, ver, marketUrl;
  std::string lower = base::ToLower(s);
  if (RE2::FullMatch(s, marketRe, &pkg, &ver, &marketUrl)) {
    m.type = "market";
    m.package = pkg;
    m.marketUrl = std::string(base::TrimSpace(marketUrl));
  } else if (s.rfind("npm:", 0) == 0) {
    m.type = "npm";
    std::string spec(base::TrimSpace(s.substr(4)));
    auto at = spec.rfind('@');
    m.package = at != std::string::npos && at > 0 ? spec.substr(0, at) : spec;
  } else if (auto gh = MatchGitHubRepo(s, src.githubHost, true)) {
    // The bare form is accepted here, so "owner/demo" is taken as a GitHub repository and never
    // reaches the local case.
    m.type = "git";
    m.repoUrl = "https://" + src.githubHost + "/" + gh->first + "/" + gh->second + ".git";
  } else if (lower.rfind("https://", 0) == 0 &&
             (endsWith(lower, ".git") || base::Contains(lower, src.githubHost + "/") ||
              base::Contains(lower, src.giteeHost + "/") || base::Contains(lower, src.gitlabHost + "/")) &&
             !endsWith(lower, ".zip") && !endsWith(lower, ".tar.gz") && !endsWith(lower, ".tgz")) {
    // The tests use the lower-cased copy, but the address is stored as written because repository
    // paths can be case-sensitive. An archive link on a code host fails this test and becomes
    // "url" below.
    m.type = "git";
    m.repoUrl = s;
  } else if (lower.rfind("https://", 0) == 0) {
    m.type = "url";
  } else {
    m.type = "local";
  }
  return m;
}

std::optional<InstallMeta> ReadInstallMeta(const std::string& folder, const InstallSources& src) {
  fs::path dir(folder);
  // A record that is blank, does not parse or has no type is not an error: control falls through
  // to the older markers.
  if (auto raw = base::ReadFileLimited(dir / ".install.json", 1 << 20); raw && !base::TrimSpace(*raw).empty()) {
    if (auto j = base::ParseJSON(*raw); j && j->is_object()) {
      InstallMeta m;
      if (base::DecodeJSON(*j, m) && !m.type.empty()) return m;
    }
  }
  auto srcText = base::ReadFileLimited(dir / ".source", 64 * 1024);
  std::error_code ec;
  // Tested before the source text is interpreted; otherwise a linked folder whose .source names a
  // repository would be reported as "git".
  if (fs::is_regular_file(dir / ".link", ec)) {
    InstallMeta m;
    m.type = "local";
    m.source = srcText ? std::string(base::TrimSpace(*srcText)) : "";
    return m;
  }
  if (!srcText) return std::nullopt;
  return DeriveInstallMeta(*srcText, src);
}

base::Status WriteInstallMeta(const std::string& folder, const InstallMeta& meta) {
  // Works on a copy, so the caller's record does not receive the time stamp.
  InstallMeta m = meta;
  if (m.installedAt == 0) m.installedAt = nowMillis();
  std::string text = base::MarshalIndent(base::EncodeJSON(m), "  ");
  VTRY(base::WriteFile(fs::path(folder) / ".install.json", text));
  // Written second and its failure ignored, because ReadInstallMeta prefers the JSON that is
  // already in place. A record without a source leaves an existing .source untouched.
  if (!m.source.empty()) (void)base::WriteFile(fs::path(folder) / ".source", m.source);
  return base::Ok();
}

base::Status SaveInstallMeta(const std::string& pluginsDir, const std::string& id, const InstallMeta& meta) {
  // The id becomes a path segment, so it is checked before it is joined to the plugins directory.
  if (!ValidPluginID(id)) return base::Fail(base::InvalidArgument("插件 id 无效"));
  fs::path dir = fs::path(pluginsDir) / id;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return base::Fail(base::NotFound("插件目录不存在"));
  return WriteInstallMeta(dir.string(), meta);
}

Semver ParseSemver(std::string_view text) {
  // The prerelease group stops at "+", so "1.2.3-beta.1+b7" yields "beta.1" and the build part
  // plays no role in comparisons.
  static const RE2 re(R"(v?(\d+)\.(\d+)\.(\d+)(?:-([^+]*))?(?:\+.*)?)");
  std::string t(base::TrimSpace(text));
  std::string major, minor, patch, pre;
  Semver v;
  if (!RE2::FullMatch(t, re, &major, &minor, &patch, &pre)) return v;
  try {
    v.major = std::stoll(major);
    v.minor = std::stoll(minor);
    v.patch = std::stoll(patch);
  } catch (...) {
    // stoll throws when a number exceeds 64 bits. A fresh value is returned so that parts already
    // stored do not leak out with ok false.
    return Semver{};
  }
  v.prerelease = pre;
  v.ok = true;
  return v;
}

namespace {

std::optional<int64_t> numericIdent(const std::string& s) {
  // Any 18 digits fit in int64_t, so stoll below cannot throw. Longer digit runs are compared as
  // text.
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoll(s);
}

}  // namespace

bool NewerVersion(std::string_view a, std::string_view b) {
  Semver x = ParseSemver(a), y = ParseSemver(b);
  if (!x.ok || !y.ok) return false;
  if (x.major != y.major) return x.major > y.major;
  if (x.minor != y.minor) return x.minor > y.minor;
  if (x.patch != y.patch) return x.patch > y.patch;
  if (x.prerelease == y.prerelease) return false;
  // With equal numbers a release ranks above its prereleases: 1.2.0 is newer than 1.2.0-rc.1, and
  // not the other way round.
  if (x.prerelease.empty()) return true;
  if (y.prerelease.empty()) return false;
  // Compared piece by piece so that numbers count as numbers: "beta.10" is newer than "beta.2",
  // which plain text order would reverse.
  auto pa = base::Split(x.prerelease, "."), pb = base::Split(y.prerelease, ".");
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    auto na = numericIdent(pa[i]), nb = numericIdent(pb[i]);
    if (na && nb) {
      if (*na != *nb) return *na > *nb;
      continue;
    }
    if (na || nb) return !na;  // a non-numeric identifier ranks above a numeric one
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  // All shared identifiers are equal, so the longer list wins: "beta.1" is newer than "beta".
  return pa.size() > pb.size();
}

bool SameCommit(std::string_view a, std::string_view b) {
  std::string x = base::ToLower(base::TrimSpace(a)), y = base::ToLower(base::TrimSpace(b));
  if (x.empty() || y.empty()) return false;
  // The shorter hash goes into x, so the prefix test gives the same answer whichever side is
  // abbreviated.
  if (x.size() > y.size()) std::swap(x, y);
  return y.compare(0, x.size(), x) == 0;
}

std::string ShortCommit(std::string_view commit) {
  std::string_view c = base::TrimSpace(commit);
  return std::string(c.substr(0, std::min<size_t>(7, c.size())));
}

base::Result<std::string> ResolveNPMLatestVersion(const base::Context& ctx, const InstallSources& src,
                                                  const std::string& package, const std::string& registry) {
  std::string name(base::TrimSpace(package));
  if (name.empty()) return base::Fail(base::InvalidArgument("缺少 npm 包名"));
  std::vector<std::string> regs;
  if (std::string r(base::TrimSpace(registry)); !r.empty()) {
    regs.push_back(std::string(base::TrimSuffix(r, "/")));
  } else {
    regs = src.npmRegistries;
  }
  // Keeps the @ of a scoped name literal, as npm clients send it, while the rest of the name stays
  // escaped.
  std::string escaped = base::ReplaceAll(netutil::PathEscape(name), "%40", "@");
  // Set in advance so that an empty registry list still ends in an error.
  base::Error last("npm 返回缺少 version 字段");
  for (const auto& reg : regs) {
    std::string url = std::string(base::TrimSuffix(reg, "/")) + "/" + escaped + "/latest";
    // A refused address only skips this registry; the next one in the list is still asked.
    if (!LinkAllowed(url)) {
      last = base::Error("npm 源地址必须是 https:// 链接");
      continue;
    }
    // Each registry gets its own 8 seconds, so a slow one does not use up the time of the next.
    // With two registries the wait can reach about 16 seconds.
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(8));
    auto body = DownloadBytes(c, src, url, int64_t(2) << 20, std::chrono::seconds(8));
    cancel();
    if (!body) {
      last = body.error();
      continue;
    }
    auto j = base::ParseJSON(*body);
    if (!j) {
      last = j.error();
      continue;
    }
    std::string v;
    if (auto* f = base::FindKey(*j, "version"); f && f->is_string()) v = std::string(base::TrimSpace(f->get<std::string>()));
    if (!v.empty()) return v;
    last = base::Error("npm 返回缺少 version 字段");
  }
  return base::Fail(last);
}

base::Result<std::string> RunGit(const base::Context& ctx, const InstallSources& src, const std::string& dir,
                                 const std::vector<std::string>& args, size_t tailBytes,
                                 const std::vector<std::string>& config) {
  auto prog = src.gitProgram();
  if (!prog) return base::Fail(base::Error("未检测到本机 git", base::ErrorKind::kUnavailable));
  platform::ProcessOptions o;
  o.program = *prog;
  o.args = GitSafetyArgs(src);
  // git accepts "-c" only before the command, so both option groups precede args. For a
  // single-valued setting the last one wins, which means config can override a safety option.
  o.args.insert(o.args.end(), config.begin(), config.end());
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir;
  // Nobody is there to answer a password prompt, so git must fail instead of waiting for one. The
  // machine-wide git configuration is left out as well.
  o.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}, {"SSH_ASKPASS", ""}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  o.stdout_limit = 1 << 20;
  o.stderr_limit = 1 << 20;
  o.kill_group_on_exit = true;
  auto r = platform::Run(ctx, o);
  std::string joined = base::Join(args, " ");
  if (!r) return base::Fail(base::Error(joined + ": " + r.error().message()));
  // Both streams serve the error text and the network classification. On success only stdout is
  // returned, so warnings on stderr do not mix with output that callers parse.
  std::string out = r->stdout_data + r->stderr_data;
  if (!r->Success()) {
    base::Error e(joined + ": " + r->ErrorText() + " (" + tail(out, tailBytes) + ")");
    // git prints the transport's words: offline and unreachable hosts are told like our own calls.
    if (auto kind = netutil::ClassifyNetFailureText(out); kind != netutil::NetFailure::kNone) {
      return base::Fail(std::move(e).WithPayload(netutil::NetFailureNote{kind}));
    }
    return base::Fail(std::move(e));
  }
  return r->stdout_data;
}

base::Result<std::string> ResolveGitHeadCommit(const base::Context& ctx, const InstallSources& src,
                                               const std::string& repoUrl) {
  std::string url(base::TrimSpace(repoUrl));
  if (url.empty()) return base::Fail(base::InvalidArgument("缺少 Git 仓库地址"));
  std::optional<base::Error> remembered;
  // Checked before either route, so a refused address does not reach the GitHub API.
  if (auto st = CheckGitAddress(src, url); !st) return base::Fail(st.error());
  if (src.gitProgram()) {
    // The 12 seconds cover the name lookup in GuardGitAddress and the git run together.
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(12));
    auto pin = GuardGitAddress(c, src, url);
    // A refusal by the guard is turned into a failed result, so it is remembered like a git
    // failure and the GitHub route can still answer.
    auto out = pin ? RunGit(c, src, "", {"ls-remote", "--end-of-options", url, "HEAD"}, 180, *pin)
                   : base::Result<std::string>(base::Fail(pin.error()));
    cancel();
    if (out) {
      std::string first(base::TrimSpace(*out));
      // ls-remote prints the hash, a tab and the ref name, so the first field of the first line is
      // the commit.
      first = first.substr(0, first.find('\n'));
      auto fields = base::Fields(first);
      if (!fields.empty() && fields[0].size() >= 7) return fields[0];
      // git can succeed and print no ref, as it does for a repository without commits.
      remembered = base::Error("远端仓库未返回 HEAD 提交");
    } else {
      remembered = base::Error::Prefix("git ls-remote 失败：", out.error());
    }
  }
  if (auto gh = MatchGitHubRepo(url, src.githubHost, false)) {
    netutil::Request req;
    req.url = src.githubAPIBase + "/repos/" + netutil::PathEscape(gh->first) + "/" + netutil::PathEscape(gh->second) +
              "/commits/HEAD";
    req.timeout = std::chrono::seconds(10);
    req.max_body = 4 << 20;
    req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", std::string(kUserAgent)}};
    // A failure from here on returns the API's own error in place of the remembered git error.
    auto resp = VTRY(src.client()->Do(ctx, req));
    if (resp.status != 200) return base::Fail(base::Errorf("GitHub API 返回 HTTP {}", resp.status));
    auto j = VTRY(base::ParseJSON(resp.body));
    if (auto* sha = base::FindKey(j, "sha"); sha && sha->is_string()) {
      std::string v(base::TrimSpace(sha->get<std::string>()));
      if (!v.empty()) return v;
    }
  }
  // Reached when the address is not on GitHub or the reply had no usable sha; the git error then
  // says more than the general one below.
  if (remembered) return base::Fail(*remembered);
  return base::Fail(base::Error("无法查询 Git 远端最新提交"));
}

}  // namespace velmora::plugins
