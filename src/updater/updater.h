// The self-updater: finds the newest release across the configured feeds, downloads and stages
// its installer after checking it against the signed checksum list, replaces the running
// executable (keeping the old one beside it), and runs all of that on its own in the automatic
// loop. One Updater per process; every method is safe from any thread.
//
//   updater::Options o;                       // feeds, key, folder: build configuration
//   o.version = "v0.6.28"; o.dir = root + "/updates"; o.feeds = {...}; o.publicKey = "...";
//   auto u = std::make_shared<updater::Updater>(std::move(o));
//   u->Mode = [] { return std::string("auto"); };
//   u->OnChange = [](const updater::Status& st) { /* send the "update" event */ };
//   u->LoadStaged();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "netutil/http.h"
#include "updater/records.h"
#include "updater/replace.h"

namespace velmora::updater {

// The installer of this platform: the executable itself.
inline constexpr char kAssetName[] = "velmora-linux-amd64";
inline constexpr char kSumsName[] = "SHA256SUMS";
inline constexpr char kSigName[] = "SHA256SUMS.sig";

inline constexpr int64_t kMaxFeedBytes = int64_t(4) << 20;
inline constexpr int64_t kMaxSumsBytes = int64_t(4) << 20;
inline constexpr int64_t kMaxSigBytes = int64_t(16) << 10;
inline constexpr int64_t kMaxInstallerBytes = int64_t(256) << 20;

struct Options {
  std::string version;  // the running version as built
  std::string dir;      // the update folder; blank: no state file
  // Release feeds, tried in order; each answers one Release as JSON.
  std::vector<std::string> feeds;
  // Bases of the signed resource-pack manifest, tried in order.
  std::vector<std::string> resourceBases;
  // Ed25519 public key (base64 of 32 bytes) that signs the checksum lists and pack manifests.
  std::string publicKey;
  std::string assetName = kAssetName;  // empty: this platform has no installer
  // Installer, checksum and pack downloads (30-minute client when empty).
  std::shared_ptr<netutil::Client> http;
  // Feed requests (20-second client when empty).
  std::shared_ptr<netutil::Client> feedHttp;
  // The running executable's path; empty function: updates cannot be applied.
  std::function<base::Result<std::string>()> executable;
  std::function<base::SysTime()> now;  // empty: the system clock
  SleepFn replaceSleep;                // waits between replace attempts (tests shorten them)
  std::chrono::milliseconds packRetryPause{1000};  // between failed pack-file downloads
};

class Updater {
 public:
  explicit Updater(Options o);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Set once after construction, before the loop starts.
  base::Duration CheckCooldown{0};      // <= 0: 5 minutes
  base::Duration StartupDelayMin{0};    // <= 0: 3 seconds
  base::Duration StartupDelayMax{0};    // below the minimum: 8 seconds
  std::function<std::string()> Mode;    // "auto", "notify" or "off"; empty: "auto"
  std::function<bool()> IsBusy;         // image jobs queued or running
  std::function<std::string()> BucketKey;
  std::function<void(const Status&)> OnChange;
  std::function<void(const std::string& version, const base::Error& err)> OnDownloadError;

  const std::string& Version() const { return o_.version; }
  const std::string& Dir() const { return o_.dir; }
  const Options& options() const { return o_; }

  Status GetStatus() const;
  // Runs change on the status under the lock, then OnChange with a copy.
  void set(const std::function<void(Status&)>& change);
  std::string currentMode() const;

  // One network check over the feeds.
  base::Result<Status> Check(const base::Context& ctx);
  // The automatic loop's check: reuses the last successful check within the cooldown.
  base::Result<Status> CheckAuto(const base::Context& ctx);

  // Downloads, verifies and stages the installer of the latest release.
  base::Status Download(const base::Context& ctx);
  // Replaces the running executable with the staged installer; returns the executable's path.
  base::Result<std::string> Apply();

  // Restores an installer staged by an earlier run (or clears a stale or broken record).
  void LoadStaged();
  void SyncMode() { syncModeFields(); }
  void NudgeAuto();
  // The automatic loop; returns when ctx ends.
  void AutoLoop(const base::Context& ctx, base::Duration interval);
  // One automatic step; a wait above zero asks for the next step sooner than the interval.
  base::Duration AutoStep(const base::Context& ctx);
  // The replace at quit: (applied, error).
  std::pair<bool, std::optional<base::Error>> ApplyIfReady();
  void recordAutoDownloadFailure(const std::string& version);

  // The state file, read (never fails) and changed in one locked step.
  PersistedState readState() const;
  void updateState(const std::function<void(PersistedState&)>& change);

  // The first asset of the current release with that exact name.
  std::optional<Asset> asset(const std::string& name) const;
  std::optional<Release> release() const;

  base::SysTime now() const;

  // GET url into memory with the updater's download client: "下载失败：<status>" for any status
  // but 200; more than limit bytes (declared or sent) fails with tooLarge (a format with the
  // limit) before the rest is read.
  base::Result<std::string> getLimit(const base::Context& ctx, const std::string& url, int64_t limit,
                                     const char* tooLarge = "下载内容超过体积上限（{} 字节）",
                                     std::function<void(int64_t)> progress = {}) const;

 private:
  struct FeedAnswer {
    Release release;
    std::string etag;
    bool notModified = false;
  };
  base::Result<FeedAnswer> fetchFeed(const base::Context& ctx, const std::string& feed, const std::string& etag,
                                     const std::optional<Release>& cached);
  Status applyReleaseStatus(const Release& r, base::SysTime checkedAt);
  void syncModeFields();
  base::Status download(const base::Context& ctx);
  void finishStaged(const std::string& version, const std::string& path, const std::string& hash,
                    const std::string& sums, const std::string& sig);
  // The staged file against the checksum list kept beside it, verified again.
  base::Status verifyStagedAgainstList(const std::string& path, const std::string& version) const;
  void reportProgress(int64_t bytes, int64_t size);
  PersistedState loadStateLocked() const;
  void saveStateLocked(const PersistedState& st) const;

  Options o_;
  mutable std::mutex mu_;  // status_, release_, staged fields, applied fields
  std::mutex applyMu_;
  mutable std::mutex stateMu_;
  Status status_;
  std::optional<Release> release_;
  std::string staged_, stagedVersion_, stagedSHA256_;
  bool applied_ = false;
  std::string appliedExe_;
  // The nudge channel of capacity one.
  std::mutex nudgeMu_;
  std::condition_variable nudgeCv_;
  bool nudged_ = false;
  // Progress throttling (download task only).
  int64_t lastPercent_ = -1;
  base::Clock::time_point lastProgressAt_{};
};

}  // namespace velmora::updater
