/*
 * Finds a newer release in the feeds, downloads its installer with the signed checksum list,
 * stages it in the update directory and later puts it in place of the executable. AutoLoop drives
 * AutoStep, which goes through CheckAuto, the rollout decision and Download; Apply, called
 * directly or through ApplyIfReady, installs what finishStaged recorded. The status, the release
 * and the staged fields are guarded by mu_, state.json by stateMu_, and applyMu_ lets one apply
 * run at a time. OnChange gets a copy of the status after mu_ is released. LoadStaged picks up a
 * download of an earlier run.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "updater/rollout.h"
#include "updater/signing.h"
#include "updater/version.h"

namespace velmora::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultCooldown = 5min;
constexpr auto kBusyRetry = 120s;
constexpr auto kAutoDownloadDeadline = 25min;
// AutoStep stops fetching a version after this many failures, until a download of it succeeds by
// another call or a different version becomes the latest.
constexpr int kMaxAutoFailures = 3;

// The feed's host for messages: the address without its scheme, cut before the first "/".
std::string feedHost(std::string_view url) {
  std::string_view s = url;
  if (s.rfind("https://", 0) == 0) s.remove_prefix(8);
  else if (s.rfind("http://", 0) == 0) s.remove_prefix(7);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  return std::string(s);
}

std::string userAgent(const std::string& version) { return "velmora-client/" + version; }

bool hasAsset(const Release& r, std::string_view name) {
  return std::any_of(r.assets.begin(), r.assets.end(), [&](const Asset& a) { return a.name == name; });
}

bool isGitHubDownloadURL(std::string_view url) {
  std::string low = base::AsciiLower(base::TrimSpace(url));
  for (const char* host : {"://github.com/", "://objects.githubusercontent.com/", "://release-assets.githubusercontent.com/"}) {
    if (low.find(host) != std::string::npos) return true;
  }
  return false;
}

// Mirrors first, then the main address; repeats dropped; addresses on the big code host last,
// since mirrors are the reason they exist.
std::vector<std::string> assetURLs(const Asset& a) {
  std::vector<std::string> all, seen;
  auto add = [&](std::string_view u) {
    std::string t(base::TrimSpace(u));
    if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end()) return;
    seen.push_back(t);
  };
  for (const auto& m : a.mirrors) add(m);
  add(a.browser_download_url);
  // Two passes keep the order within each group. With mirrors G and M, where G is on the code
  // host, and M again as the main address, the result is M, G.
  for (const auto& u : seen)
    if (!isGitHubDownloadURL(u)) all.push_back(u);
  for (const auto& u : seen)
    if (isGitHubDownloadURL(u)) all.push_back(u);
  return all;
}

std::string rfc3339(base::SysTime t) { return base::FormatRFC3339(t); }

}  // namespace

Updater::Updater(Options o) : o_(std::move(o)) {
  // Release files come from addresses a feed names: never through a plain client.
  if (!o_.http) {
    netutil::GuardOptions g;
    // The client's cap has to admit a whole installer; getLimit sets the limit of each request on
    // top of it.
    g.max_body = kMaxInstallerBytes;
    o_.http = netutil::NewGuardedClient(30min, g);
  }
  if (!o_.feedHttp) o_.feedHttp = netutil::NewClient(20s);
  status_.current = o_.version;
  status_.autoMode = "auto";
  // Runs last, so that a download staged by an earlier run overrides the defaults set above.
  LoadStaged();
}

base::SysTime Updater::now() const { return o_.now ? o_.now() : std::chrono::system_clock::now(); }

Status Updater::GetStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

// Changes the status under mu_ and passes a copy to OnChange after the lock is released, so a
// listener may call GetStatus. The change itself runs with mu_ held and must not call GetStatus,
// asset, release or set, since the mutex is not recursive; callers work out values such as the
// mode beforehand.
void Updater::set(const std::function<void(Status&)>& change) {
  Status copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    change(status_);
    copy = status_;
  }
  if (OnChange) OnChange(copy);
}

// Any word other than "off" or "notify", and also a missing callback, counts as "auto".
std::string Updater::currentMode() const {
  if (!Mode) return "auto";
  std::string m = base::ToLower(base::TrimSpace(Mode()));
  return m == "off" || m == "notify" ? m : "auto";
}

std::optional<Asset> Updater::asset(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!release_) return std::nullopt;
  for (const auto& a : release_->assets)
    if (a.name == name) return a;
  return std::nullopt;
}

std::optional<Release> Updater::release() const {
  std::lock_guard<std::mutex> lock(mu_);
  return release_;
}

// ---- state file ----

PersistedState Updater::loadStateLocked() const {
  // Expects stateMu_ to be held. A missing, oversized or undecodable file gives a default state,
  // so a damaged file costs the remembered release and staging but does not stop the updater.
  PersistedState st;
  if (base::TrimSpace(o_.dir).empty()) return st;
  auto data = base::ReadFileLimited(fs::path(o_.dir) / "state.json", size_t(16) << 20);
  if (!data) return st;
  auto j = base::ParseJSON(*data);
  if (!j) return st;
  // Decoding fills a separate object, so that a failure halfway does not return a partly filled
  // state.
  PersistedState parsed;
  if (!base::DecodeJSON(*j, parsed)) return st;
  return parsed;
}

// Writes a temporary file and renames it over the real one, so a reader finds either the old or
// the new document. The temporary name is fixed, so the caller must hold stateMu_. Failures are
// not reported.
void Updater::saveStateLocked(const PersistedState& st) const {
  if (base::TrimSpace(o_.dir).empty()) return;
  if (!base::MkdirAll(o_.dir)) return;
  std::string data = base::MarshalIndent(base::EncodeJSON(st), "  ");
  while (!data.empty() && data.back() == '\n') data.pop_back();
  const std::string path = (fs::path(o_.dir) / "state.json").string();
  auto writeTo = [&](const std::string& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t off = 0;
    bool ok = true;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      // A signal may interrupt the call before any byte is written, which is no error; a partial
      // write moves the offset on and the loop sends the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      off += size_t(n);
    }
    return ::close(fd) == 0 && ok;
  };
  const std::string tmp = path + ".tmp";
  if (!writeTo(tmp)) {
    ::unlink(tmp.c_str());
    return;
  }
  // When the rename is refused, the state is still stored by writing in place, at the price of the
  // atomic switch.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    (void)writeTo(path);
  }
}

PersistedState Updater::readState() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return loadStateLocked();
}

// Reads, changes and writes the file as one step under stateMu_, so that two threads do not lose
// each other's changes. The change must not call readState or updateState, which take the same
// mutex. The callers here release mu_ first, so the two locks are not nested.
void Updater::updateState(const std::function<void(PersistedState&)>& change) {
  std::lock_guard<std::mutex> lock(stateMu_);
  PersistedState st = loadStateLocked();
  change(st);
  saveStateLocked(st);
}

// ---- checks ----

base::Result<Updater::FeedAnswer> Updater::fetchFeed(const base::Context& ctx, const std::string& feed,
                                                     const std::string& etag, const std::optional<Release>& cached) {
  auto resp = netutil::DoWithRetry(ctx, o_.feedHttp, [&]() -> base::Result<netutil::Request> {
    netutil::Request r;
    r.url = feed;
    r.max_body = kMaxFeedBytes;
    r.headers = {{"Accept", "application/vnd.github+json, application/json;q=0.9"},
                 {"User-Agent", userAgent(o_.version)}};
    if (!etag.empty()) r.headers.emplace_back("If-None-Match", etag);
    return r;
  });
  if (!resp) {
    // The client reports an oversized body as a transport error, which is turned into a message
    // naming the host and the limit.
    if (auto* te = resp.error().As<netutil::TransportError>(); te && te->body_too_large) {
      return base::Fail(fmt::format("{} 的发布信息超过体积上限（{} 字节）", feedHost(feed), kMaxFeedBytes));
    }
    return base::Fail(resp.error());
  }
  // A 304 carries no body, so the cached release stands in for it. Without one, the status check
  // below turns the 304 into an error.
  if (resp->status == 304 && cached) {
    FeedAnswer a;
    a.release = *cached;
    a.release.feed = feed;
    a.etag = etag;
    a.notModified = true;
    return a;
  }
  if (resp->status != 200) return base::Fail(fmt::format("{} 返回 {}", feedHost(feed), resp->status));
  auto j = base::ParseJSON(resp->body);
  if (!j) return base::Fail(j.error());
  FeedAnswer a;
  VTRY(base::DecodeJSON(*j, a.release));
  if (a.release.tag_name.empty()) return base::Fail("发布信息缺少版本号");
  a.release.feed = feed;
  a.etag = std::string(base::TrimSpace(resp->Header("ETag")));
  return a;
}

// Turns a fresh or cached release into the visible status. A release counts as available only if
// it is newer than the running version and lists the configured installer, the checksum list and
// the signature; without a signature asset it is not offered at all.
Status Updater::applyReleaseStatus(const Release& r, base::SysTime checkedAt) {
  const std::string tag = TrimV(r.tag_name);
  const std::string name = o_.assetName;
  const bool available = Newer(tag, o_.version) && !name.empty() && hasAsset(r, name) && hasAsset(r, kSumsName) &&
                         hasAsset(r, kSigName);
  bool carried = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = r;
    // A staged file of this same version stays ready across checks, so a repeated check does not
    // cause another download.
    carried = !staged_.empty() && stagedVersion_ == tag && status_.ready;
  }
  const std::string mode = currentMode();
  set([&](Status& s) {
    s.checking = false;
    s.latest = tag;
    s.notes = r.body;
    s.available = available;
    s.checkedAt = rfc3339(checkedAt);
    s.assetName = name;
    s.autoMode = mode;
    if (!available) {
      s.ready = false;
      s.autoApplyOnQuit = false;
      s.autoDeferredUntil.clear();
    } else if (carried) {
      s.ready = true;
      s.progress = 100;
      s.stagedVersion = tag;
      s.autoApplyOnQuit = mode == "auto" && !s.applyFailed;
    } else if (s.ready && s.stagedVersion != tag) {
      // The staged file belongs to a different version than the latest. With 1.4.0 staged and
      // 1.5.0 now offered, ready drops, which lets AutoStep download again and keeps ApplyIfReady
      // from installing 1.4.0.
      s.ready = false;
      s.progress = 0;
      s.autoApplyOnQuit = false;
    }
  });
  return GetStatus();
}

// Tries the feeds in order and stops at the first usable answer; an error surfaces only when none
// gives one, and it is then the last feed's. A failed check leaves lastCheckAt in the state file
// alone, so it does not start the cooldown of CheckAuto.
base::Result<Status> Updater::Check(const base::Context& ctx) {
  set([](Status& s) {
    s.checking = true;
    s.error.clear();
  });
  PersistedState st = readState();
  std::optional<base::Error> lastErr;
  if (o_.feeds.empty()) lastErr = base::Error("此版本未配置更新源");
  for (const auto& feed : o_.feeds) {
    const bool offer = feed == st.etagFeed && !st.etag.empty() && st.cachedRelease.has_value();
    auto ans = fetchFeed(ctx, feed, offer ? st.etag : std::string(), offer ? st.cachedRelease : std::nullopt);
    if (!ans) {
      lastErr = ans.error();
      continue;
    }
    const base::SysTime t = now();
    updateState([&](PersistedState& p) {
      p.lastCheckAt = rfc3339(t);
      p.cachedRelease = ans->release;
      if (ans->notModified) return;
      if (!ans->etag.empty()) {
        p.etag = ans->etag;
        p.etagFeed = feed;
      } else if (p.etagFeed == feed) {
        p.etag.clear();
        p.etagFeed.clear();
      }
    });
    return applyReleaseStatus(ans->release, t);
  }
  const std::string msg = lastErr ? "检查更新失败：" + lastErr->message() : std::string("检查更新失败");
  const std::string when = rfc3339(now());
  const std::string mode = currentMode();
  set([&](Status& s) {
    s.checking = false;
    s.error = msg;
    s.checkedAt = when;
    s.autoMode = mode;
  });
  return base::Fail(lastErr ? *lastErr : base::Error("检查更新失败"));
}

base::Result<Status> Updater::CheckAuto(const base::Context& ctx) {
  PersistedState st = readState();
  // With the default cooldown, a check 3 minutes ago is answered from the cached release and keeps
  // its old check time, while one 6 minutes ago goes to the feeds. A missing or unparsable time
  // also leads to a real check.
  base::Duration cooldown = CheckCooldown > base::Duration::zero() ? CheckCooldown : base::Duration(kDefaultCooldown);
  if (!st.lastCheckAt.empty() && st.cachedRelease) {
    if (auto last = base::ParseRFC3339(st.lastCheckAt); last && now() - *last < cooldown) {
      return applyReleaseStatus(*st.cachedRelease, *last);
    }
  }
  return Check(ctx);
}

// ---- downloads ----

base::Result<std::string> Updater::getLimit(const base::Context& ctx, const std::string& url, int64_t limit,
                                            const char* tooLarge, std::function<void(int64_t)> progress) const {
  auto resp = netutil::DoWithRetry(ctx, o_.http, [&]() -> base::Result<netutil::Request> {
    netutil::Request r;
    r.url = url;
    // A limit of zero or less selects the client's default cap and switches off the size check
    // after the transfer.
    r.max_body = limit > 0 ? limit : netutil::kDefaultMaxBody;
    r.headers = {{"User-Agent", userAgent(o_.version)}};
    r.on_received = progress;
    return r;
  });
  // tooLarge must be a fmt pattern whose only argument is the limit. fmt::runtime is needed
  // because the pattern is not known at compile time.
  auto big = [&] { return base::Error(fmt::format(fmt::runtime(tooLarge), limit)); };
  if (!resp) {
    if (auto* te = resp.error().As<netutil::TransportError>(); te && te->body_too_large) return base::Fail(big());
    return base::Fail(resp.error());
  }
  if (resp->status != 200) return base::Fail(fmt::format("下载失败：{}", resp->status));
  if (limit > 0 && int64_t(resp->body.size()) > limit) return base::Fail(big());
  return std::move(resp->body);
}

namespace {

base::Result<std::string> getLimitAny(const Updater& u, const base::Context& ctx, const std::vector<std::string>& urls,
                                      int64_t limit) {
  if (urls.empty()) return base::Fail("缺少下载地址");
  std::optional<base::Error> last;
  for (const auto& url : urls) {
    auto r = u.getLimit(ctx, url, limit);
    if (r) return r;
    last = r.error();
    // Once the context has ended, the remaining addresses would fail as well, so the loop stops
    // and reports the latest error.
    if (ctx.Done()) break;
  }
  // last is set here: an empty list has returned above, and each failed try stores its error.
  return base::Fail(*last);
}

base::Status writeExecutableFile(const std::string& path, std::string_view data) {
  // The mode applies only when the file is created, and download unlinks the path beforehand. It
  // opens the file up to other users only after the hash has matched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first, because close may overwrite it.
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write", path, e));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return {};
}

}  // namespace

void Updater::reportProgress(int64_t bytes, int64_t size) {
  // Without a known size there is no percentage, so the progress stays as it is.
  if (size <= 0) return;
  // Rounds down and stops at 100: 50 of 200 bytes give 25, and a body larger than the announced
  // size does not go past the end.
  int64_t pct = std::min<int64_t>(100, bytes * 100 / size);
  auto t = base::Clock::now();
  if (pct == lastPercent_) return;
  // Values from 1 to 99 are passed on at most every 120 ms, to spare the listeners. The first
  // report after download resets lastPercent_ to -1 gets through at once, as does a change to 0 or
  // 100.
  if (lastPercent_ >= 0 && pct > 0 && pct < 100 && t - lastProgressAt_ < 120ms) return;
  lastPercent_ = pct;
  lastProgressAt_ = t;
  set([pct](Status& s) { s.progress = pct; });
}

base::Status Updater::Download(const base::Context& ctx) {
  std::string staged, stagedVer, stagedSha, latest;
  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A call during a running download returns success at once; it does not wait for that download
    // or learn its outcome.
    if (status_.downloading) return {};
    staged = staged_;
    stagedVer = stagedVersion_;
    stagedSha = stagedSHA256_;
    latest = status_.latest;
    ready = status_.ready;
  }
  // Hashing a large file takes time, so it runs without mu_. Another call may start a download
  // meanwhile, which is why the flag is tested again below.
  if (ready && !staged.empty() && stagedVer == latest && !stagedSha.empty() && fileSHA256Matches(staged, stagedSha)) {
    return {};
  }
  Status copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_.downloading) return {};
    if (!status_.available) return base::Fail("没有可用的新版本");
    if (o_.assetName.empty()) return base::Fail("当前系统平台暂不支持自动更新");
    // Test and set happen under one lock, so a single caller gets through to download. The flag is
    // cleared by finishStaged on success and by the error branch below on failure, so every way
    // out of download must pass one of them.
    status_.downloading = true;
    status_.progress = 0;
    status_.error.clear();
    status_.ready = false;
    status_.autoApplyOnQuit = false;
    status_.stagedVersion.clear();
    copy = status_;
  }
  if (OnChange) OnChange(copy);
  auto st = download(ctx);
  if (!st) {
    const std::string text = st.error().message();
    set([&](Status& s) {
      s.downloading = false;
      s.error = text;
    });
  }
  return st;
}

base::Status Updater::download(const base::Context& ctx) {
  const std::string name = o_.assetName;
  auto installer = asset(name);
  if (!installer) return base::Fail(fmt::format("新版本没有 {} 安装包", name));
  auto sumsAsset = asset(kSumsName);
  auto sigAsset = asset(kSigName);
  if (!sumsAsset || !sigAsset) return base::Fail("新版本缺少签名文件，已拒绝更新");
  const std::string latest = GetStatus().latest;
  std::string sums = VTRY(getLimitAny(*this, ctx, assetURLs(*sumsAsset), kMaxSumsBytes));
  std::string sig = VTRY(getLimitAny(*this, ctx, assetURLs(*sigAsset), kMaxSigBytes));
  // The list is verified before any hash is taken from it and before the large installer is
  // fetched. Since the version is signed too, a genuine list of another release is refused here.
  auto list = VTRY(VerifySums(latest, sums, sig, o_.publicKey));
  auto it = list.find(name);
  if (it == list.end()) return base::Fail(fmt::format("签名清单中没有 {}", name));
  const std::string expected = it->second;
  if (base::TrimSpace(o_.dir).empty()) return base::Fail("没有可写的更新目录");
  (void)base::MkdirAll(o_.dir);
  const std::string target = (fs::path(o_.dir) / name).string();
  // An installer already in the directory that matches the signed hash is staged without fetching
  // it again.
  if (fileSHA256Matches(target, expected)) {
    finishStaged(latest, target, expected, sums, sig);
    return {};
  }
  // The bytes are written under a separate name, so that the target name appears only after the
  // hash has matched.
  const std::string part = target + ".part";
  ::unlink(part.c_str());
  lastPercent_ = -1;
  const int64_t size = installer->size;
  auto urls = assetURLs(*installer);
  if (urls.empty()) return base::Fail("缺少安装包下载地址");
  std::optional<base::Error> lastErr;
  std::string hash;
  for (const auto& url : urls) {
    ::unlink(part.c_str());
    auto body = getLimit(ctx, url, kMaxInstallerBytes, "安装包超过体积上限（{} 字节）",
                         [this, size](int64_t n) { reportProgress(n, size); });
    if (!body) {
      lastErr = body.error();
      if (ctx.Done()) break;
      continue;
    }
    if (auto w = writeExecutableFile(part, *body); !w) {
      lastErr = w.error();
      if (ctx.Done()) break;
      continue;
    }
    hash = base::Sha256Hex(*body);
    reportProgress(size, size);
    // An earlier address may have failed; its error must go, because lastErr decides after the
    // loop whether any address worked.
    lastErr.reset();
    break;
  }
  if (lastErr) {
    ::unlink(part.c_str());
    return base::Fail(*lastErr);
  }
  if (hash != expected) {
    ::unlink(part.c_str());
    return base::Fail("安装包校验失败，已丢弃");
  }
  ::chmod(part.c_str(), 0755);
  ::unlink(target.c_str());
  if (::rename(part.c_str(), target.c_str()) != 0) {
    base::Error e = base::ErrnoError("rename", part, errno);
    ::unlink(part.c_str());
    return base::Fail(e);
  }
  finishStaged(latest, target, expected, sums, sig);
  return {};
}

// Records a verified installer in four places, with the status last: when listeners see ready, the
// list files have been written and the staged fields and state file updated. The caller must have
// checked the hash already, as it is stored here without a test.
void Updater::finishStaged(const std::string& version, const std::string& path, const std::string& hash,
                           const std::string& sums, const std::string& sig) {
  // The signed list stays beside the staged file, so that the replace can check it once more.
  (void)base::WriteFile(fs::path(o_.dir) / kSumsName, sums);
  (void)base::WriteFile(fs::path(o_.dir) / kSigName, sig);
  {
    std::lock_guard<std::mutex> lock(mu_);
    staged_ = path;
    stagedVersion_ = version;
    stagedSHA256_ = hash;
  }
  bool applyFailed = false;
  updateState([&](PersistedState& p) {
    p.stagedVersion = version;
    p.stagedAsset = o_.assetName;
    p.stagedPath = path;
    p.stagedSha256 = hash;
    // A finished download wipes the failure count of its version, so the pause and the limit in
    // AutoStep no longer hold for it.
    if (p.autoFailVersion == version) {
      p.autoFailVersion.clear();
      p.autoFailCount = 0;
      p.nextRetryAt.clear();
    }
    // If installing this version has failed before, it is still offered as ready but not marked
    // for installation on quit.
    applyFailed = p.applyFailedVersion == version;
  });
  const std::string mode = currentMode();
  set([&](Status& s) {
    s.downloading = false;
    s.progress = 100;
    s.ready = true;
    s.error.clear();
    s.stagedVersion = version;
    s.autoMode = mode;
    s.applyFailed = applyFailed;
    s.autoApplyOnQuit = mode == "auto" && !applyFailed;
    s.autoDeferredUntil.clear();
  });
}

// ---- apply ----

base::Status Updater::verifyStagedAgainstList(const std::string& path, const std::string& version) const {
  // Repeats the check from the files on disk just before the replacement. The expected hash comes
  // from the list whose signature is verified again, not from state.json, which carries no
  // signature.
  auto sums = base::ReadFileLimited(fs::path(o_.dir) / kSumsName, size_t(kMaxSumsBytes));
  auto sig = base::ReadFileLimited(fs::path(o_.dir) / kSigName, size_t(kMaxSigBytes));
  if (!sums || !sig) return base::Fail("已暂存更新包缺少签名清单");
  auto list = VTRY(VerifySums(version, *sums, *sig, o_.publicKey));
  auto it = list.find(o_.assetName);
  if (it == list.end()) return base::Fail(fmt::format("签名清单中没有 {}", o_.assetName));
  if (!fileSHA256Matches(path, it->second)) return base::Fail("已暂存更新包与签名清单不一致");
  return {};
}

base::Result<std::string> Updater::Apply() {
  // Held for the whole replacement, so a second caller waits and then gets the path stored by the
  // first instead of replacing the program twice.
  std::lock_guard<std::mutex> applyLock(applyMu_);
  std::string staged, version;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (applied_) return appliedExe_;
    staged = staged_;
    version = stagedVersion_;
  }
  if (staged.empty()) return base::Fail("没有已下载的更新");
  if (!o_.executable) return base::Fail("无法确定当前程序的位置");
  std::string exe = VTRY(o_.executable());
  std::error_code ec;
  // Follows symbolic links, so that the real program file is replaced and not a link to it. If
  // that fails, the path is used as given.
  if (auto resolved = fs::canonical(exe, ec); !ec && !resolved.empty()) exe = resolved.string();
  if (auto st = verifyStagedAgainstList(staged, version); !st) {
    return base::Fail(base::Error::Prefix("替换程序失败：", st.error()));
  }
  // The staged fields are cleared only after this succeeds, so after a failure the staged file is
  // still known and Apply can be called again.
  VTRY(ReplaceExecutable(exe, staged, o_.replaceSleep));
  Status copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    applied_ = true;
    appliedExe_ = exe;
    staged_.clear();
    stagedVersion_.clear();
    stagedSHA256_.clear();
    status_.ready = false;
    status_.autoApplyOnQuit = false;
    status_.applyFailed = false;
    status_.stagedVersion.clear();
    copy = status_;
  }
  updateState([&](PersistedState& p) {
    p.stagedVersion.clear();
    p.stagedAsset.clear();
    p.stagedPath.clear();
    p.stagedSha256.clear();
    // A successful install lifts the mark that ApplyIfReady set when this version failed earlier.
    if (!version.empty() && p.applyFailedVersion == version) p.applyFailedVersion.clear();
  });
  if (OnChange) OnChange(copy);
  return exe;
}

// ---- automation ----

void Updater::syncModeFields() {
  // Recomputes the two fields that depend on the mode, so that a changed setting shows without a
  // new check.
  const std::string mode = currentMode();
  set([&](Status& s) {
    s.autoMode = mode;
    s.autoApplyOnQuit = s.ready && mode == "auto" && !s.applyFailed;
  });
}

// Restores a staged download from state.json. The record is dropped if its version is no longer
// newer, ignored if it does not fit this setup, and dropped if the file fails its hash; otherwise
// the status becomes ready without any network access.
void Updater::LoadStaged() {
  PersistedState st = readState();
  if (st.stagedVersion.empty()) {
    syncModeFields();
    return;
  }
  if (!Newer(st.stagedVersion, o_.version)) {
    // The path comes from the state file, so it is deleted only if it lies inside the update
    // directory.
    if (!st.stagedPath.empty() && isWithinDir(o_.dir, st.stagedPath)) ::unlink(st.stagedPath.c_str());
    const std::string was = st.stagedVersion;
    updateState([&](PersistedState& p) {
      p.stagedVersion.clear();
      p.stagedAsset.clear();
      p.stagedPath.clear();
      p.stagedSha256.clear();
      if (p.applyFailedVersion == was) p.applyFailedVersion.clear();
    });
    syncModeFields();
    return;
  }
  // A record for another asset name, or one with gaps, is passed over but stays in the state file.
  if (o_.assetName.empty() || st.stagedAsset != o_.assetName || st.stagedPath.empty() || st.stagedSha256.empty()) {
    syncModeFields();
    return;
  }
  // Here only the record is cleared; the file itself stays on disk, where download can still reuse
  // it if it matches the signed hash.
  if (!isWithinDir(o_.dir, st.stagedPath) || !fileSHA256Matches(st.stagedPath, st.stagedSha256)) {
    updateState([](PersistedState& p) {
      p.stagedVersion.clear();
      p.stagedAsset.clear();
      p.stagedPath.clear();
      p.stagedSha256.clear();
    });
    syncModeFields();
    return;
  }
  const bool applyFailed = st.applyFailedVersion == st.stagedVersion;
  bool matched = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    staged_ = st.stagedPath;
    stagedVersion_ = st.stagedVersion;
    stagedSHA256_ = st.stagedSha256;
    // Without a matching cached release, release_ stays empty and download finds no assets until a
    // check fills it. Apply does not depend on it, since it needs only the staged file and the
    // list beside it.
    if (st.cachedRelease && TrimV(st.cachedRelease->tag_name) == st.stagedVersion) {
      release_ = st.cachedRelease;
      matched = true;
    }
  }
  const std::string mode = currentMode();
  set([&](Status& s) {
    s.latest = st.stagedVersion;
    s.stagedVersion = st.stagedVersion;
    s.assetName = o_.assetName;
    s.available = true;
    s.ready = true;
    s.progress = 100;
    s.autoMode = mode;
    s.applyFailed = applyFailed;
    s.autoApplyOnQuit = mode == "auto" && !applyFailed;
    if (matched) s.notes = st.cachedRelease->body;
  });
  syncModeFields();
}

void Updater::NudgeAuto() {
  {
    std::lock_guard<std::mutex> lock(nudgeMu_);
    // The flag outlives the notification: a nudge that arrives while AutoStep runs is seen before
    // the loop waits again.
    nudged_ = true;
  }
  nudgeCv_.notify_all();
}

void Updater::recordAutoDownloadFailure(const std::string& version) {
  std::string v = TrimV(base::TrimSpace(version));
  if (v.empty()) return;
  const base::SysTime t = now();
  updateState([&](PersistedState& p) {
    if (p.autoFailVersion == v) {
      ++p.autoFailCount;
    } else {
      p.autoFailVersion = v;
      p.autoFailCount = 1;
    }
    // A first failure at 12:00 allows the next try at 12:30, and a second failure at 12:30 puts it
    // off to 14:30. A failure of a different version starts again at one.
    auto backoff = p.autoFailCount <= 1 ? base::SysTime::duration(30min)
                   : p.autoFailCount == 2 ? base::SysTime::duration(2h)
                                          : base::SysTime::duration(6h);
    p.nextRetryAt = rfc3339(t + backoff);
  });
}

// Makes one automatic pass and returns how soon the next should come; zero means that the usual
// interval applies.
base::Duration Updater::AutoStep(const base::Context& ctx) {
  const std::string mode = currentMode();
  syncModeFields();
  if (mode == "off") return base::Duration::zero();
  auto checked = CheckAuto(ctx);
  // Mode "notify" ends here: the check has updated the status, but nothing is downloaded.
  if (!checked || mode != "auto" || !checked->available || checked->ready || checked->downloading) {
    return base::Duration::zero();
  }
  if (IsBusy && IsBusy()) return kBusyRetry;
  PersistedState st = readState();
  const base::SysTime t = now();
  if (st.autoFailVersion == checked->latest) {
    if (st.autoFailCount >= kMaxAutoFailures) return base::Duration::zero();
    // The pause is kept in the state file, so it also holds after a restart.
    if (auto next = base::ParseRFC3339(st.nextRetryAt); next && t < *next) {
      return std::chrono::duration_cast<base::Duration>(*next - t);
    }
  }
  std::optional<Release> rel = release();
  const std::string key = BucketKey ? BucketKey() : std::string();
  RolloutDecision d = EvaluateAutoDownload(rel, key, t);
  if (d.downloadNow) {
    set([](Status& s) { s.autoDeferredUntil.clear(); });
    // One deadline covers the list, the signature and every installer address tried, not each
    // request on its own.
    auto [dctx, cancel] = base::WithTimeout(ctx, kAutoDownloadDeadline);
    auto r = Download(dctx);
    cancel();
    if (!r) {
      // Only failures of automatic downloads are counted; a direct call of Download leaves the
      // counter alone when it fails.
      recordAutoDownloadFailure(checked->latest);
      if (OnDownloadError) OnDownloadError(checked->latest, r.error());
    }
    return base::Duration::zero();
  }
  if (d.notBefore) {
    const std::string when = rfc3339(*d.notBefore);
    set([&](Status& s) { s.autoDeferredUntil = when; });
    auto left = std::chrono::duration_cast<base::Duration>(*d.notBefore - t);
    // At least one second, because zero would be taken as the usual interval and a tiny rest would
    // make the loop spin.
    return std::max<base::Duration>(left, 1s);
  }
  // The bucket lies outside the release's percentage. Later passes decide anew, so a raised
  // percentage can still let this install in.
  return base::Duration::zero();
}

void Updater::AutoLoop(const base::Context& ctx, base::Duration interval) {
  std::mt19937_64 rng(uint64_t(std::chrono::system_clock::now().time_since_epoch().count()));
  auto randBelow = [&](base::Duration d) {
    if (d <= base::Duration::zero()) return base::Duration::zero();
    std::uniform_int_distribution<int64_t> dist(0, d.count() - 1);
    return base::Duration(dist(rng));
  };
  base::Duration low = StartupDelayMin > base::Duration::zero() ? StartupDelayMin : base::Duration(3s);
  base::Duration high = StartupDelayMax;
  // Repairs a maximum below the minimum. If both are zero, the first pass comes 3 to 8 seconds
  // after the start; a minimum of 20 seconds with a zero maximum gives exactly 20.
  if (high < low) high = std::max<base::Duration>(low, 8s);
  if (interval <= base::Duration::zero()) interval = 30min;
  // Spreads installs so that they do not ask the feeds in step. An interval of 30 minutes allows
  // up to 10 more, so passes come 30 to 40 minutes apart.
  base::Duration jitter = std::min<base::Duration>(interval / 3, 10min);
  base::Clock::time_point due = base::Clock::now() + low + (high > low ? randBelow(high - low) : base::Duration::zero());
  for (;;) {
    bool nudge = false;
    {
      std::unique_lock<std::mutex> lock(nudgeMu_);
      for (;;) {
        // Tested before the nudge, so a pending nudge does not start another pass once the context
        // has ended.
        if (ctx.Done()) return;
        if (nudged_) {
          nudged_ = false;
          nudge = true;
          break;
        }
        auto t = base::Clock::now();
        if (t >= due) break;
        // Short slices, so that the end of ctx is seen without a hook into it.
        nudgeCv_.wait_for(lock, std::min<base::Duration>(due - t, 200ms));
      }
    }
    (void)nudge;
    base::Duration wait = AutoStep(ctx);
    base::Duration next = interval + randBelow(jitter);
    // AutoStep can shorten the pause but not lengthen it. A busy retry of 120 seconds replaces a
    // 30 minute interval, while a 2 hour pause after a failure leaves it, and the passes in
    // between merely find that it is not over.
    if (wait > base::Duration::zero() && wait < next) next = wait;
    due = base::Clock::now() + next;
  }
}

// The first value tells whether an update was installed. False without an error means that the
// mode, a busy program or the staged state gave no reason to try.
std::pair<bool, std::optional<base::Error>> Updater::ApplyIfReady() {
  if (currentMode() != "auto") return {false, std::nullopt};
  if (IsBusy && IsBusy()) return {false, std::nullopt};
  std::string staged, version, sha;
  bool ready = false, applied = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    staged = staged_;
    version = stagedVersion_;
    sha = stagedSHA256_;
    ready = status_.ready;
    applied = applied_;
  }
  if (!ready || staged.empty() || version.empty() || applied) return {false, std::nullopt};
  // A version whose automatic install failed once is not tried again here, even after a restart. A
  // successful Apply lifts the mark.
  if (readState().applyFailedVersion == version) return {false, std::nullopt};
  // A file that has changed since staging is reported before Apply is tried, so this does not mark
  // the version as failed.
  if (!sha.empty() && !fileSHA256Matches(staged, sha)) {
    return {false, base::Error("已暂存更新包校验不一致，已跳过退出自动安装")};
  }
  auto r = Apply();
  if (r) return {true, std::nullopt};
  updateState([&](PersistedState& p) { p.applyFailedVersion = version; });
  set([](Status& s) {
    s.applyFailed = true;
    s.autoApplyOnQuit = false;
  });
  return {false, r.error()};
}

}  // namespace velmora::updater
