/*
 * Turns a source text, package name, repository, archive link or market version into a plugin
 * folder plus a record of where it came from. Install sorts free text into one of these routes,
 * and the routes feed each other: npm resolves to a tarball link, and a GitHub repository falls
 * back to a tar.gz snapshot when git is absent or fails. Downloads and git work use temporary
 * paths under the plugins folder, which RemoveLater deletes on every way out. The record is
 * written last, through withRecord, so an outer route such as a market install replaces the record
 * its inner route has just saved.
 */
#include "plugins/installers.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "plugins/unpack.h"

namespace velmora::plugins {

namespace fs = std::filesystem;
using base::Field;

// The pointer argument only selects the overload by type and is not read. The table is a function
// static, built on the first call and returned by reference from then on. OmitEmpty fields are
// those that a git or an npm source may leave blank.
const base::FieldTable<MarketSourceSpec>& JsonTable(const MarketSourceSpec*) {
  static const base::FieldTable<MarketSourceSpec> t("plugins.MarketSourceSpec", {
      Field("type", &MarketSourceSpec::type),
      Field("registry", &MarketSourceSpec::registry).OmitEmpty(),
      Field("url", &MarketSourceSpec::url).OmitEmpty(),
      Field("commit", &MarketSourceSpec::commit).OmitEmpty(),
      Field("directory", &MarketSourceSpec::directory).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<MarketVersion>& JsonTable(const MarketVersion*) {
  static const base::FieldTable<MarketVersion> t("plugins.MarketVersion", {
      Field("version", &MarketVersion::version),
      Field("publishTimestamp", &MarketVersion::publishTimestamp),
      Field("source", &MarketVersion::source),
      Field("engines", &MarketVersion::engines).OmitEmpty(),
  });
  return t;
}

namespace {

std::string lower(std::string_view s) { return base::ToLower(s); }
// The size test comes first because size() - suf.size() would wrap around for a text shorter than
// the suffix.
bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}
// Compares in lower case, so KIT.TGZ counts. Just the end of the link is looked at: one that
// carries a query after .tgz does not match.
bool isTarGz(std::string_view url) {
  std::string l = lower(url);
  return endsWith(l, ".tgz") || endsWith(l, ".tar.gz");
}

// Owns a temporary file or folder tree for the length of a scope. An empty path means nothing to
// delete, which is how ownership is given up. Errors are swallowed because a destructor must not
// throw. Keep one holder per path, since a copy would delete it as well.
struct RemoveLater {
  std::string path;
  ~RemoveLater() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

base::Error installErr(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

}  // namespace

// The record is read back after saving, so c.install shows what the folder now holds rather than
// the m passed in. If the save fails, c comes back with its former install value, and the caller
// cannot tell this from success.
Community Installer::withRecord(Community c, const InstallMeta& m) const {
  if (auto st = SaveInstallMeta(dir_, c.id, m); !st) return c;  // the plugin stays installed
  if (auto rec = ReadInstallMeta((fs::path(dir_) / c.id).string(), src_)) c.install = base::EncodeJSON(*rec);
  return c;
}

base::Result<Community> Installer::Install(const base::Context& ctx, const std::string& raw) const {
  std::string text(base::TrimSpace(raw));
  Registry reg(dir_);
  // Both folder forms end here. InstallLocal calls back with the folder it made and the source to
  // record, and the outcome of writing that record is ignored.
  auto link = [&](const std::string& t) -> base::Result<Community> {
    return reg.InstallLocal(t, [&](const std::string& folder, const std::string& source) {
      InstallMeta m;
      m.type = "local";
      m.source = source;
      (void)WriteInstallMeta(folder, m);
    });
  };
  if (text.rfind("link:", 0) == 0) return link(text);
  // Quotes are stripped for the folder test alone, so that a quoted path pasted from a file
  // manager works. The npm, GitHub and link branches go on with text as typed.
  std::string unquoted(base::Trim(text, "\"'"));
  std::error_code ec;
  // With the error_code overload, a text the file system cannot look up counts as no folder
  // instead of throwing.
  if (!unquoted.empty() && fs::is_directory(unquoted, ec)) return link(unquoted);
  if (text.rfind("npm:", 0) == 0) {
    std::string spec(base::TrimSpace(text.substr(4)));
    std::string name = spec, version = "latest";
    // The last @ separates the version, and at > 0 keeps a scope's own @ from being taken for it.
    // "@scope/pkg@beta" splits at index 10 into "@scope/pkg" and "beta"; "@scope/pkg" has its last
    // @ at 0 and stays whole with "latest". "kit@" yields an empty version, which InstallNPM turns
    // into "latest".
    if (auto at = spec.rfind('@'); at != std::string::npos && at > 0) {
      name = spec.substr(0, at);
      version = spec.substr(at + 1);
    }
    if (base::TrimSpace(name).empty()) return base::Fail(installErr("请填写有效的 npm 包名（例如 npm:dsh-sample-kit）"));
    return InstallNPM(ctx, name, version, "", text);
  }
  // The address is rebuilt from host, owner and repository name, so short and long spellings reach
  // InstallGit in one form. The text as typed is still what gets recorded as the source.
  if (auto gh = MatchGitHubRepo(text, src_.githubHost, true)) {
    return InstallGit(ctx, "https://" + src_.githubHost + "/" + gh->first + "/" + gh->second + ".git", "HEAD", "", text);
  }
  if (text.rfind("https://", 0) != 0) {
    return base::Fail(installErr("请填写本地目录、Git 仓库（owner/repo 或 https://...git）、npm:<包名>，或 .tar.gz / .zip 链接"));
  }
  // The lower-case copy is for the tests only. The link passed on keeps its case, since paths on a
  // server may depend on it.
  std::string l = lower(text);
  // Archive endings are tested before the code hosts, so a .zip link on the GitHub host is
  // downloaded as a file and not fetched as a repository.
  if (isTarGz(l)) return InstallTarGzURL(ctx, text, "", text);
  if (endsWith(l, ".zip")) return InstallZipURL(ctx, text, "", text);
  if (endsWith(l, ".git") || base::Contains(l, src_.githubHost + "/") || base::Contains(l, src_.giteeHost + "/") ||
      base::Contains(l, src_.gitlabHost + "/")) {
    return InstallGit(ctx, text, "HEAD", "", text);
  }
  // The kind of any other link is unknown, so it is tried as a zip; InstallZipURL refuses the file
  // if it does not begin like one.
  return InstallZipURL(ctx, text, "", text);
}

// A non-blank registry replaces the configured list instead of being put in front of it.
// Registries are tried in order, and any failure moves on to the next one.
base::Result<std::string> Installer::ResolveNPMTarballURL(const base::Context& ctx, const std::string& package,
                                                          const std::string& version,
                                                          const std::string& registry) const {
  std::vector<std::string> regs;
  if (std::string r(base::TrimSpace(registry)); !r.empty()) {
    regs.push_back(std::string(base::TrimSuffix(r, "/")));
  } else {
    regs = src_.npmRegistries;
  }
  // This first value is reported only when the list of registries is empty; otherwise each failure
  // overwrites it.
  base::Error last("npm 元数据缺少有效的 tarball 地址");
  for (const auto& reg : regs) {
    std::string base(base::TrimSuffix(reg, "/"));
    if (!LinkAllowed(base)) {
      last = installErr("npm 源地址必须是 https:// 链接");
      continue;
    }
    // Package and version are escaped separately, then joined as <registry>/<package>/<version>.
    // The version may also be a tag such as latest, which the registry resolves.
    std::string url = base + "/" + netutil::PathEscape(package) + "/" + netutil::PathEscape(version);
    auto body = DownloadBytes(ctx, src_, url, int64_t(2) << 20, std::chrono::seconds(120));
    if (!body) {
      last = body.error();
      continue;
    }
    auto j = base::ParseJSON(*body);
    if (!j) {
      last = j.error();
      continue;
    }
    // Stays empty when dist or its tarball is absent or has another JSON type, so reading the
    // metadata never throws on an unexpected shape.
    std::string tarball;
    if (auto* dist = base::FindKey(*j, "dist"); dist && dist->is_object()) {
      if (auto* t = base::FindKey(*dist, "tarball"); t && t->is_string()) tarball = t->get<std::string>();
    }
    if (!LinkAllowed(tarball)) {
      last = base::Error("npm 元数据缺少有效的 tarball 地址");
      continue;
    }
    return tarball;
  }
  // Shows the failure of the last registry tried; those of earlier ones are dropped.
  return base::Fail(installErr(fmt::format("查询 npm 包 {}@{} 失败：{}", package, version, netutil::UserErrorText(last))));
}

// Resolves the link, installs it as any tar.gz, then saves an npm record. The record's registry
// stays empty when the configured list was used, and the resolved version appears in it only as
// far as source mentions it.
base::Result<Community> Installer::InstallNPM(const base::Context& ctx, const std::string& package,
                                              const std::string& version, const std::string& registry,
                                              const std::string& source) const {
  std::string v(base::TrimSpace(version));
  if (v.empty()) v = "latest";
  auto tarball = VTRY(ResolveNPMTarballURL(ctx, std::string(base::TrimSpace(package)), v, registry));
  auto c = VTRY(InstallTarGzURL(ctx, tarball, "", source));
  InstallMeta m;
  m.type = "npm";
  m.source = source;
  m.package = std::string(base::TrimSpace(package));
  m.registry = std::string(base::TrimSpace(registry));
  return withRecord(std::move(c), m);
}

// On success the caller owns the returned file and must delete it. On every failure the local
// guard removes the partial file.
base::Result<std::string> Installer::downloadToFile(const base::Context& ctx, const std::string& url,
                                                    std::string_view prefix, const std::string& failPrefix,
                                                    int64_t maxBytes, const std::string& tooLarge) const {
  if (!LinkAllowed(url)) return base::Fail(installErr("下载地址必须是 https:// 链接：" + url));
  if (!base::MkdirAll(dir_)) return base::Fail(base::Error("无法创建插件目录", base::ErrorKind::kIO));
  // The archive goes to the file as it arrives (up to 2 GiB), never whole into memory.
  RemoveLater file{TempPath(dir_, prefix)};
  std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail(base::Error("保存插件压缩包失败：无法创建临时文件", base::ErrorKind::kIO));
  netutil::Request req;
  req.url = url;
  req.timeout = std::chrono::minutes(10);
  req.max_body = maxBytes;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  // The stream's state goes back to the client after each piece, so that a failed write, for
  // example on a full disk, can end the transfer early.
  req.on_body = [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(out);
  };
  auto resp = src_.client()->Do(ctx, req);
  // Closing flushes what is still buffered, and a failure there sets the stream's error state. The
  // test of out further down relies on this; without the close, a truncated file could be returned
  // as complete.
  out.close();
  if (!resp) {
    if (auto* te = resp.error().As<netutil::TransportError>(); te && te->body_too_large) return base::Fail(installErr(tooLarge));
    return base::Fail(base::Error::Prefix(failPrefix, resp.error()));
  }
  if (resp->status != 200) return base::Fail(installErr(fmt::format("{}HTTP {}", failPrefix, resp->status)));
  if (!out) return base::Fail(base::Error("保存插件压缩包失败：写入临时文件出错", base::ErrorKind::kIO));
  // Emptying the guard's path passes the file to the caller; otherwise the destructor would delete
  // it on return.
  return std::exchange(file.path, std::string());
}

base::Result<Community> Installer::InstallZipURL(const base::Context& ctx, const std::string& url,
                                                 const std::string& subdir, const std::string& source) const {
  RemoveLater file{VTRY(downloadToFile(ctx, url, ".download-", "下载插件压缩包失败：", kMaxArchiveTotalBytes,
                                       "插件压缩包超过 2 GB 限制"))};
  // Prefilled with two zero bytes, so a file that is shorter or cannot be opened fails the
  // comparison. A usual zip begins with the letters PK.
  std::string head(2, '\0');
  std::ifstream(file.path, std::ios::binary).read(head.data(), 2);
  if (head != "PK") {
    return base::Fail(installErr("下载的文件不是有效的 zip（可能网络中断或源地址返回了错误页）"));
  }
  return UnpackZipFile(dir_, file.path, subdir, source, marketName_);
}

// Feed receives the pieces during the request and Finish ends the unpacking. Finish(true) is
// reached only after a completed request with status 200, so a transfer cut short is not committed
// as a whole plugin.
base::Result<Community> Installer::InstallTarGzURL(const base::Context& ctx, const std::string& url,
                                                   const std::string& subdir, const std::string& source) const {
  if (!LinkAllowed(url)) return base::Fail(installErr("下载地址必须是 https:// 链接：" + url));
  // Unpacked as it arrives: the archive is never held whole, in memory or on disk.
  TarGzStreamInstall unpack(dir_, subdir, source, marketName_);
  netutil::Request req;
  req.url = url;
  req.timeout = std::chrono::minutes(10);
  req.max_body = kMaxArchiveTotalBytes;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.on_body = [&unpack](std::string_view piece) { return unpack.Feed(piece); };
  auto resp = src_.client()->Do(ctx, req);
  if (!resp) {
    // Asked before the transport error is looked at: when Feed turns a piece down, the request
    // fails too, but the reason worth showing is the unpacker's, and Finish(false) returns it.
    if (unpack.refused()) return unpack.Finish(false);
    if (auto* te = resp.error().As<netutil::TransportError>(); te && te->body_too_large) {
      return base::Fail(installErr("插件包下载超过 2 GB 上限"));
    }
    return base::Fail(base::Error::Prefix("下载插件包失败：", resp.error()));
  }
  if (resp->status != 200) return base::Fail(installErr(fmt::format("下载插件包失败：HTTP {}", resp->status)));
  return unpack.Finish(true);
}

// Builds an empty repository, fetches one commit into it and checks that out. Fetching a ref by
// name, instead of cloning a branch, lets a branch, a tag or, where the server permits it, a
// commit hash take the same path.
base::Result<Community> Installer::viaGitCLI(const base::Context& parent, const std::string& repoUrl,
                                             const std::string& ref, const std::string& subdir,
                                             const std::string& source) const {
  if (!base::MkdirAll(dir_)) return base::Fail(base::Error("无法创建插件目录", base::ErrorKind::kIO));
  // Declared before the timeout's guard, so it is destroyed after it: the context is cancelled
  // first and the folder goes last.
  RemoveLater work{TempPath(dir_, ".git-install-")};
  std::error_code ec;
  fs::create_directories(work.path, ec);
  if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  // One context serves all git calls, so the ten minutes cover them together and not each one.
  auto timed = base::WithTimeout(parent, std::chrono::minutes(10));
  const base::Context ctx = timed.first;
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } guard{timed.second};
  const std::string r = ref.empty() ? "HEAD" : ref;
  // Must succeed before the first git command; its result accompanies every RunGit call below.
  const std::vector<std::string> pin = VTRY(GuardGitAddress(ctx, src_, repoUrl));
  auto git = [&](std::vector<std::string> args) { return RunGit(ctx, src_, work.path, args, 260, pin); };
  VTRY(git({"init", "-q"}));
  // After --end-of-options git takes what follows as plain values, so an address, folder or ref
  // beginning with a dash is not read as an option.
  VTRY(git({"remote", "add", "--end-of-options", "origin", repoUrl}));
  // Sparse checkout limits the files written to the wanted folder. Its results are ignored because
  // it only saves work: a full checkout contains the folder as well.
  if (!subdir.empty()) {
    (void)git({"sparse-checkout", "init", "--cone"});
    (void)git({"sparse-checkout", "set", "--end-of-options", subdir});
    // The blob filter postpones file contents until checkout. A failure, as with a server that
    // lacks filters, leads to the same fetch without it.
    if (!git({"fetch", "--depth", "1", "--filter=blob:none", "--end-of-options", "origin", r})) {
      VTRY(git({"fetch", "--depth", "1", "--end-of-options", "origin", r}));
    }
  } else {
    VTRY(git({"fetch", "--depth", "1", "--end-of-options", "origin", r}));
  }
  VTRY(git({"checkout", "--force", "-q", "FETCH_HEAD"}));
  // The ref is the fallback when rev-parse fails or prints under 7 characters. Normally "main" is
  // replaced by the full hash, which later update checks can compare.
  std::string commit = ref;
  if (auto head = git({"rev-parse", "HEAD"}); head && base::TrimSpace(*head).size() >= 7) {
    commit = std::string(base::TrimSpace(*head));
  }
  base::Result<Community> c;
  // Empty, and so without effect, until a subfolder is moved out; from then on it removes whatever
  // remains at that path.
  RemoveLater moved;
  if (!subdir.empty()) {
    fs::path from = fs::path(work.path) / subdir;
    // symlink_status does not follow a link, so a subfolder that is itself a symbolic link is
    // refused like a missing one.
    if (!fs::is_directory(fs::symlink_status(from, ec))) {
      return base::Fail(installErr("仓库中找不到插件子目录 " + subdir));
    }
    moved.path = TempPath(dir_, ".install-");
    fs::rename(from, moved.path, ec);
    if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
    c = CommitUnpackedDir(dir_, moved.path, source, marketName_);
  } else {
    // The repository data is dropped before the commit so that it does not become part of the
    // plugin. In the subfolder case it stays behind in work.
    fs::remove_all(fs::path(work.path) / ".git", ec);
    c = CommitUnpackedDir(dir_, work.path, source, marketName_);
  }
  if (!c) return c;
  InstallMeta m;
  m.type = "git";
  m.source = source;
  m.repoUrl = repoUrl;
  m.subdir = subdir;
  m.commit = commit;
  return withRecord(std::move(*c), m);
}

// Chooses among three routes: a link ending in an archive suffix is downloaded, otherwise the git
// program is used, and a GitHub repository can still come as a snapshot. Values are checked before
// they reach git or a snapshot address.
base::Result<Community> Installer::InstallGit(const base::Context& ctx, const std::string& rawURL,
                                              const std::string& rawRef, const std::string& rawSubdir,
                                              const std::string& source) const {
  std::string url(base::TrimSpace(rawURL)), ref(base::TrimSpace(rawRef));
  std::string subdir = CleanRelSubdir(rawSubdir);
  if (isTarGz(url) || endsWith(lower(url), ".zip")) {
    auto c = isTarGz(url) ? InstallTarGzURL(ctx, url, subdir, source) : InstallZipURL(ctx, url, subdir, source);
    if (!c) return c;
    InstallMeta m;
    m.type = "url";
    m.source = source;
    m.repoUrl = url;
    m.subdir = subdir;
    // An archive link names no commit to look up, so the ref is recorded as given, possibly empty.
    m.commit = ref;
    return withRecord(std::move(*c), m);
  }
  VTRY(CheckGitValue(ref, "Git 引用"));
  VTRY(CheckGitValue(subdir, "插件子目录"));
  auto gh = MatchGitHubRepo(url, src_.githubHost, false);
  // A refused address ends the install at once. A failed fetch ends it only outside GitHub; for a
  // GitHub repository the git error is dropped and the snapshot is tried.
  if (src_.gitProgram()) {
    VTRY(CheckGitAddress(src_, url));
    auto c = viaGitCLI(ctx, url, ref, subdir, source);
    if (c) return c;
    if (!gh) return base::Fail(base::Error::Prefix("Git 拉取插件失败：", c.error()));
  }
  if (!gh) return base::Fail(installErr("未检测到本机 git，且暂无法直接归档下载该仓库：" + url));
  std::string r = ref.empty() ? "HEAD" : ref;
  // For owner "a", repository "b" and an empty ref the path after the base is /a/b/tar.gz/HEAD.
  std::string tarURL = src_.githubTarballBase + "/" + netutil::PathEscape(gh->first) + "/" +
                       netutil::PathEscape(gh->second) + "/tar.gz/" + netutil::PathEscape(r);
  auto c = VTRY(InstallTarGzURL(ctx, tarURL, subdir, source));
  std::string commit = ref;
  // A snapshot has no repository to ask, so HEAD is resolved separately. If that fails, or another
  // ref was requested, the ref itself is recorded.
  if (ref.empty() || base::EqualFold(ref, "HEAD")) {
    if (auto head = ResolveGitHeadCommit(ctx, src_, url)) commit = *head;
  }
  InstallMeta m;
  m.type = "git";
  m.source = source;
  m.repoUrl = url;
  m.subdir = subdir;
  m.commit = commit;
  return withRecord(std::move(c), m);
}

base::Result<Community> Installer::InstallFromMarketVersion(const base::Context& ctx, const std::string& name,
                                                            const MarketVersion& v,
                                                            const std::string& marketUrl) const {
  std::string source = "market:" + name + "@" + v.version;
  if (!marketUrl.empty()) source += " (" + marketUrl + ")";
  base::Result<Community> c;
  // marketName_ is set on a copy, so this object stays unchanged. The copy hands the name to the
  // unpack and commit steps of whichever route runs.
  Installer item = *this;
  item.marketName_ = name;
  if (v.source.type == "git") {
    // A git item is chosen by its commit, not by v.version; an npm item uses the market name as
    // the package name.
    c = item.InstallGit(ctx, v.source.url, v.source.commit, v.source.directory, source);
  } else if (v.source.type == "npm") {
    c = item.InstallNPM(ctx, name, v.version, v.source.registry, source);
  } else {
    return base::Fail(installErr(fmt::format("不支持的市场安装源类型：\"{}\"", v.source.type)));
  }
  if (!c) return c;
  InstallMeta m;
  m.type = "market";
  m.source = source;
  m.marketUrl = marketUrl;
  m.package = name;
  m.registry = v.source.registry;
  m.repoUrl = v.source.url;
  m.subdir = CleanRelSubdir(v.source.directory);
  m.commit = std::string(base::TrimSpace(v.source.commit));
  // Must run before withRecord replaces the inner record: a git install of an item without a
  // commit has its resolved hash only there.
  if (m.commit.empty() && c->install.is_object()) {
    if (auto* cm = base::FindKey(c->install, "commit"); cm && cm->is_string()) m.commit = cm->get<std::string>();
  }
  return withRecord(std::move(*c), m);
}

}  // namespace velmora::plugins
