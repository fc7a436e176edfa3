// The job manager: every image of a generation run is one job. Jobs wait in a queue of image ids
// (room for 1024), a fixed set of workers takes them, runs each on the web service (slot, submit,
// requote, retries, polling, busy back-off) or on an OpenAI-style provider, saves the image and
// its thumbnail into the run folder, updates the store and run.json, and reports every change of
// an image or run status through Emit.
//
// Usage (the process entry):
//   auto m = std::make_shared<jobs::Manager>(db, siteClient);
//   m->Emit = [srv](const jobs::Event& e) { forward(e.ToJson()); };
//   m->PluginProviders = [srv] { return pluginProviders(); };
//   m->Start(ctx, 5);          // also requeues every queued or running image of the store
//   m->Enqueue(imageID);       // after InsertRun
//
// Everything the manager waits for is a field of Timing, so tests shorten the intervals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/task.h"
#include "jobs/sitegen.h"
#include "settings/settings.h"
#include "site/client.h"
#include "store/store.h"

namespace velmora::jobs {

using base::Json;

// One report of the manager. Type is "image", "run", "balance" or "work_published".
struct Event {
  std::string Type;
  std::string RunID;
  std::string ImageID;  // "imageId", left out when empty
  std::string Status;
  std::string Error;    // "error", left out when empty

  Json ToJson() const;
  // Reads an event back (as the forwarders do); a key of another type stays empty.
  static Event FromJson(const Json& j);
};

// The job description kept as JSON in each image's meta. Keys the manager does not know are kept
// when it rewrites the record.
struct Spec {
  std::string modelRef;    // "site:<model>" or "<provider id>:<model id>"
  std::string model;       // the part after the prefix
  std::string prompt;      // the text sent to the image model
  std::string promptZh;
  std::string promptEn;
  std::string theme;
  std::string ratio;
  std::string resolution;
  std::string quality;
  std::string mode;        // pure-image or graphic-text
  std::vector<std::string> refs;  // local reference files
  std::string mask;        // local mask file
  std::string requestId;   // one per image, reused on every retry so the service can deduplicate
  std::string quoteId;
  bool directPrompt = false;
  int64_t attempts = 0;
  Json extra = Json::object();  // unknown keys

  Json ToJson() const;
  static Spec FromJson(std::string_view meta);
};

// The intervals of the worker (defaults are the product's; tests shorten them).
struct Timing {
  base::Duration pollInterval = std::chrono::seconds(3);
  base::Duration pollLimit = std::chrono::minutes(10);
  base::Duration busyBase = std::chrono::seconds(5);    // first busy delay, doubled per attempt
  base::Duration busyMaxDelay = std::chrono::seconds(60);
  base::Duration busyLimit = std::chrono::minutes(15);  // in all, from the first busy answer
  std::vector<base::Duration> transientDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4)};
  base::Duration limitsTTL = std::chrono::seconds(60);
  base::Duration limitsDeadline = std::chrono::seconds(3);  // the service-limit lock's bound
  base::Duration slotWait = std::chrono::milliseconds(500); // re-check of a full slot table
  base::Duration providerLimit = std::chrono::seconds(300);  // one provider image call
};

inline constexpr size_t kQueueSize = 1024;
inline constexpr int kDefaultWorkers = 5;
// The concurrency the service allows one user unless it says otherwise.
inline constexpr int kDefaultSiteConcurrency = 2;

// Messages written into failed images.
inline constexpr char kCanceledText[] = "已取消";
inline constexpr char kBusyTimeoutText[] = "官网繁忙，排队超过 15 分钟，请稍后重试";
inline constexpr char kPollTimeoutText[] = "生成超时（超过 10 分钟），可在作品页重试";
inline constexpr char kProviderMissingText[] = "所选自定义接口不可用或已停用，请在「设置」中重新选择";
inline constexpr char kQueueFullText[] = "任务队列已满";
inline constexpr char kProviderTimeoutText[] = "生图接口超时，请稍后重试";

// Queue and table sizes for the busy check and the works view.
struct Snapshot {
  int64_t queued = 0;   // ids waiting in the queue
  int64_t running = 0;  // jobs a worker is running now
  int64_t waiting = 0;  // jobs put aside by a busy service
};

class Manager {
 public:
  // queueSize is the room of the queue (tests make it small).
  Manager(std::shared_ptr<store::DB> db, std::shared_ptr<site::Client> site, size_t queueSize = kQueueSize);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::shared_ptr<store::DB> DB;
  std::shared_ptr<site::Client> Site;
  // Receives each event; a no-op when not set. Called from worker threads, never under a lock.
  std::function<void(const Event&)> Emit;
  // The extra image providers that plugins declare (looked up after the user's own).
  std::function<std::vector<settings::Provider>()> PluginProviders;
  // The user's providers; default: the settings' providers.
  std::function<std::vector<settings::Provider>()> UserProviders;
  // Private cloud history for service generations; default: the settings' value.
  std::function<bool()> KeepPrivate;
  Timing timing;

  // Remembers ctx, starts `workers` workers (5 when 0 or below), the feeder task and one task
  // that queues every image the store lists as queued or running. Returns at once; a second call
  // does nothing.
  void Start(const base::Context& ctx, int workers = kDefaultWorkers);
  // Ends the workers (as the end of Start's context does) and waits for them.
  void Stop();

  // Queues an image. Never blocks and never starts a task per image: when the queue is full the
  // image stays queued in the store, and the one feeder task takes such images from the store
  // once the queue has room again (in store order).
  void Enqueue(const std::string& imageID);
  // Cancels an image: a queued one is marked canceled at once, a running one is abandoned at its
  // next step (its network call is cancelled). False when the image is finished or unknown.
  base::Result<bool> Cancel(const std::string& imageID);
  // Puts a failed or canceled image back into the queue (a new attempt, same request id).
  base::Status Retry(const std::string& imageID);

  Snapshot snapshot() const;
  // True when the store lists at least one queued or running image (a read error: false).
  bool IsBusy() const;

  // Recomputes the run's status from its images, stores it and reports a change; rewrites
  // run.json when the status changed or an image ended. Returns the status.
  std::string refreshRunStatus(const std::string& runID, bool imageEnded = true);

 private:
  void worker();
  void runJob(const std::string& imageID);
  // Both return the bytes of the image or the error that ends the job; busy requeues are
  // returned as nullopt with *requeued set.
  base::Result<std::string> runProviderJob(const base::Context& ctx, const store::Image& img, Spec& spec);
  base::Result<std::string> runSiteJob(const base::Context& ctx, const store::Image& img, Spec& spec,
                                       bool* requeued);
  void finishImage(const store::Image& img, const Spec& spec, base::Result<std::string> bytes,
                   const std::string& remoteTaskID, int64_t costCents);
  void failImage(const std::string& imageID, const std::string& runID, const std::string& message);
  void emit(const Event& e);
  int siteLimit(const base::Context& ctx);
  bool acquireSlot(const base::Context& ctx);
  void releaseSlot();
  std::optional<settings::Provider> findProvider(std::string_view id);
  void requeueLater(const std::string& imageID, base::Duration delay);
  // The one task that queues what Enqueue had no room for and what a busy service put aside.
  void feeder();
  void refillFromStore();

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::BoundedQueue<std::string> queue_;
  int workers_ = 0;
  base::WaitGroup wg_;
  std::atomic<bool> started_{false};

  mutable std::mutex mu_;  // the scheduling lock: the tables below
  std::set<std::string> running_;
  std::map<std::string, base::CancelFunc> runningCancel_;
  std::set<std::string> waiting_;
  std::map<std::string, int> busyAttempts_;
  std::map<std::string, base::Clock::time_point> firstBusy_;
  std::set<std::string> cancelled_;
  std::set<std::string> inQueue_;  // ids in the queue (or waiting to be pushed), not yet taken
  std::set<std::string> rerun_;    // retried while a worker still held them: queued when it lets go
  // Enqueue found the queue full: queued images of the store wait for the feeder.
  bool backlog_ = false;
  // Images put aside by a busy service, by the time they are queued again.
  std::multimap<base::Clock::time_point, std::string> delayed_;
  std::condition_variable feed_;  // wakes the feeder: room in the queue, a new delay, the end
  int siteRunning_ = 0;
  std::condition_variable slot_;  // the slot signal: a service slot was released

  std::mutex limitMu_;  // the service-limit lock (held across one Limits call, at most 3 s)
  int siteLimit_ = 0;
  base::Clock::time_point siteLimitAt_{};

  std::mutex runMu_;  // serialises run status computations
};

// The run folder of a run: <works folder>/<local date>/<name>. Computes the path only.
std::string RunDir(const std::string& name);
// The works folder from the settings (the data root's default when blank).
std::string WorksDir();
// Rewrites <run folder>/run.json from the store: the run with its finished images, two-space
// indented, final newline. Does nothing (no error) for a run without a folder.
base::Status WriteRunJSON(store::DB& db, const std::string& runID);
// run.json from records already read (the run's own Images are not used).
base::Status writeRunJSONFile(const store::Run& run, const std::vector<store::Image>& images);
// The run.json document (exposed for tests).
Json runJSONDocument(const store::Run& run, const std::vector<store::Image>& images);

// Writes the i-th (from 0) image of a run folder as "<NN><ext>" (mode 0644) and its thumbnail
// as ".thumbs/<NN>.jpg" (longest edge 480, over white, JPEG 82).
struct SavedImage {
  std::string path;
  std::string thumb;  // empty when the bytes do not decode or writing failed
  int width = 0;
  int height = 0;
  std::string sha256;
};
base::Result<SavedImage> SaveRunImage(const std::string& folder, int i, std::string_view data);

// "01.png", "02.jpg", ... for position i (from 0).
std::string ImageFileName(int i, std::string_view data);

// Run status from image statuses: all done "done"; some done and the rest failed or canceled
// "partial"; none done and all ended "failed", or "canceled" when every one was canceled;
// otherwise "running" when any image runs or is done/failed, else "queued".
std::string RunStatusOf(const std::vector<store::Image>& images);

}  // namespace velmora::jobs
