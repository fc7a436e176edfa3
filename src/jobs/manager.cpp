/*
 * Runs image jobs from queue to saved file. Ids enter a bounded queue, a worker pops one, and
 * runJob claims it, generates the bytes through the service or a provider, and hands them to
 * finishImage, which saves them and marks the image done; refreshRunStatus then derives the run's
 * status. The store is the durable record, while the tables under mu_ say only who holds an id
 * now, so images that find no room are read back from the store by the feeder. mu_ is not
 * recursive, so methods that lock it, such as Enqueue, are called with it released.
 */
#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "jobs/jobs.h"
#include "media/media.h"
#include "netutil/http.h"
#include "providers/client.h"

namespace velmora::jobs {

namespace {

// 20 MiB (20,971,520 bytes), applied to each reference or mask file on its own, not to their sum.
constexpr size_t kMaxRefBytes = size_t(20) << 20;

// A run's "partial" is not in this list, which is why Retry maps it to "done" before asking.
bool ended(std::string_view status) { return status == "done" || status == "failed" || status == "canceled"; }

// Base64 makes 4 characters of every 3 bytes, so a file at the size limit grows to about 28
// million characters in the request.
base::Result<std::string> fileDataURL(const std::string& path) {
  auto data = base::ReadFileLimited(path, kMaxRefBytes);
  if (!data) return base::Fail(base::Error::Prefix("读取参考图失败：", data.error()));
  std::string mime = media::MimeOfDecodable(media::SniffDecodable(*data));
  if (mime.empty()) mime = "image/png";
  return "data:" + mime + ";base64," + base::Base64Encode(*data);
}

struct SiteOutcome {
  std::string bytes;
  std::string taskId;
  int64_t costCents = 0;
  std::string genId;
  std::string workId;
  std::string workUrl;
};

}  // namespace

Manager::Manager(std::shared_ptr<store::DB> db, std::shared_ptr<site::Client> site, size_t queueSize)
    : DB(std::move(db)), Site(std::move(site)), queue_(queueSize > 0 ? queueSize : kQueueSize) {}

Manager::~Manager() { Stop(); }

void Manager::Start(const base::Context& ctx, int workers) {
  if (started_.exchange(true)) return;
  if (workers <= 0) workers = kDefaultWorkers;
  // A child of the caller's context: Stop can end the workers without ending anything else that
  // runs on ctx. It is stored before any task starts, because the tasks read ctx_.
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  workers_ = workers;
  for (int i = 0; i < workers; i++) {
    // Counted before the task starts; counted inside it, a quick Stop could find zero and return
    // while the worker still uses this object.
    wg_.Add();
    base::Go([this] {
      worker();
      wg_.Done();
    }, "job-worker");
  }
  wg_.Add();
  base::Go([this] {
    feeder();
    wg_.Done();
  }, "job-feeder");
  wg_.Add();
  // A task of its own, so that Start does not wait for the store. Images beyond the queue's room
  // only set backlog_, and the feeder fetches them later.
  base::Go([this] {
    if (DB) {
      auto active = DB->ActiveImages();
      if (active) {
        for (const auto& img : *active) {
          if (ctx_.Done()) break;
          Enqueue(img.ID);
        }
      } else {
        base::Logf("恢复生成队列失败：{}", active.error().message());
      }
    }
    wg_.Done();
  }, "job-requeue");
}

void Manager::Stop() {
  if (!started_.load()) return;
  if (cancel_) cancel_();
  queue_.Close();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, c] : runningCancel_) c();
  }
  // A waiter that misses this signal still looks at its context again within timing.slotWait.
  slot_.notify_all();
  {
    // The empty lock has a purpose: the feeder checks ctx_ and begins its wait under mu_, so after
    // this block it has either seen the end or is already waiting, and the notify below reaches
    // it.
    std::lock_guard<std::mutex> l(mu_);
  }
  feed_.notify_all();
  wg_.Wait();
}

void Manager::emit(const Event& e) {
  if (Emit) Emit(e);
}

void Manager::Enqueue(const std::string& imageID) {
  std::lock_guard<std::mutex> l(mu_);
  // Each id is held at most once between queue and workers. A request for a running id is dropped
  // here, so Retry goes through rerun_ instead.
  if (inQueue_.count(imageID) || running_.count(imageID)) return;
  // Under the lock, so that the worker that takes the id finds it listed.
  if (queue_.TryPush(imageID)) {
    inQueue_.insert(imageID);
    return;
  }
  // Full (or not running): the image stays queued in the store, where the feeder (or the next
  // Start) finds it.
  backlog_ = true;
}

// The store lists such an image as queued, so its entry in waiting_ is what keeps refillFromStore
// from queuing it before the delay is over. The multimap allows two images with the same due time.
void Manager::requeueLater(const std::string& imageID, base::Duration delay) {
  {
    std::lock_guard<std::mutex> l(mu_);
    waiting_.insert(imageID);
    delayed_.emplace(base::Clock::now() + delay, imageID);
  }
  feed_.notify_all();
}

// One loop serves both the delays of a busy service and the backlog. Each pass decides under mu_
// what is to be done, does it unlocked, then starts over with fresh state before it may sleep.
void Manager::feeder() {
  // The end of Start's context is seen within this bound even without a Stop.
  constexpr auto kTick = std::chrono::milliseconds(200);
  std::unique_lock<std::mutex> l(mu_);
  while (!ctx_.Done()) {
    auto now = base::Clock::now();
    std::vector<std::string> due;
    // Entries are sorted by due time, so the first one still in the future ends the search.
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      due.push_back(delayed_.begin()->second);
      waiting_.erase(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
    }
    // Refilled at half room, so that each read of the store queues many images.
    bool refill = backlog_ && queue_.Size() <= queue_.Capacity() / 2;
    // With room for 1024 ids, a refill waits until 512 or fewer are left; with room for 1, until
    // the queue is empty.
    if (!due.empty() || refill) {
      // Enqueue and refillFromStore lock mu_ themselves and would deadlock if it were still held.
      l.unlock();
      for (const auto& id : due) Enqueue(id);
      if (refill) refillFromStore();
      l.lock();
      continue;
    }
    // With nothing delayed the feeder sleeps 200 ms; with an image due in 50 ms it sleeps only 50
    // ms.
    auto wake = now + kTick;
    if (!delayed_.empty()) wake = std::min(wake, delayed_.begin()->first);
    feed_.wait_until(l, wake);
  }
}

void Manager::refillFromStore() {
  if (!DB) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    backlog_ = false;  // an Enqueue that finds the queue full while this runs sets it again
  }
  auto active = DB->ActiveImages();
  if (!active) {
    base::Logf("读取待生成图片失败：{}", active.error().message());
    // The pause keeps a failing store from being read in a tight loop, and setting backlog_ again
    // makes the feeder come back for another try.
    base::Sleep(ctx_, std::chrono::seconds(1));
    std::lock_guard<std::mutex> l(mu_);
    backlog_ = true;
    return;
  }
  for (const auto& img : *active) {
    if (ctx_.Done()) return;
    std::lock_guard<std::mutex> l(mu_);
    // The store lists every queued or running image, including those already held here; without
    // this check they would be queued twice or ahead of their busy delay.
    if (inQueue_.count(img.ID) || running_.count(img.ID) || waiting_.count(img.ID)) continue;
    if (!queue_.TryPush(img.ID)) {
      // The rest stays in the store, and the flag brings the feeder back once the queue has
      // drained to half.
      backlog_ = true;
      return;
    }
    inQueue_.insert(img.ID);
  }
}

Snapshot Manager::snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return Snapshot{static_cast<int64_t>(queue_.Size()), static_cast<int64_t>(running_.size()),
                  static_cast<int64_t>(waiting_.size())};
}

// Asks the store rather than the tables, so images that found no room in the queue count as well.
bool Manager::IsBusy() const {
  if (!DB) return false;
  auto active = DB->ActiveImages();
  return active && !active->empty();
}

void Manager::worker() {
  while (auto id = queue_.Pop(ctx_)) {
    bool backlog = false;
    {
      // Room in the queue for what waits in the store (read under the lock so the feeder,
      // which checks the room under it, cannot miss the signal).
      std::lock_guard<std::mutex> l(mu_);
      backlog = backlog_;
    }
    if (backlog) feed_.notify_all();
    try {
      runJob(*id);
    } catch (const std::exception& e) {
      // Never leave an image running because of a fault in the worker itself.
      base::Logf("生成任务 {} 出错：{}", *id, e.what());
      std::string runID;
      if (DB) {
        if (auto img = DB->GetImage(*id)) runID = img->RunID;
      }
      bool again = false;
      {
        // The exception skipped runJob's own clean-up, so it is repeated here; an id left in
        // running_ would make Enqueue refuse that image from then on. The service slot needs
        // nothing, as its guard released it during unwinding.
        std::lock_guard<std::mutex> l(mu_);
        running_.erase(*id);
        runningCancel_.erase(*id);
        again = rerun_.erase(*id) > 0;
      }
      if (!runID.empty()) {
        failImage(*id, runID, std::string("生成任务内部错误：") + e.what());
        refreshRunStatus(runID);
      }
      if (again) Enqueue(*id);
    }
  }
}

// The message decides the status: exactly kCanceledText gives "canceled", any other text "failed".
// The run's status is left to the caller.
void Manager::failImage(const std::string& imageID, const std::string& runID, const std::string& message) {
  bool canceled = message == kCanceledText;
  std::string status = canceled ? "canceled" : "failed";
  if (DB) (void)DB->UpdateImage(imageID, {{"status", status}, {"error", message}});
  emit(Event{"image", runID, imageID, status, message});
}

// Claims the id under mu_, loads the image, takes a slot for a service job, marks the image
// running, generates, then settles the result. Once the id is in running_, each return has to go
// through done().
void Manager::runJob(const std::string& imageID) {
  base::Context jobCtx = base::Context::Background();
  base::CancelFunc jobCancel;
  bool wasCancelled = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    inQueue_.erase(imageID);
    if (running_.count(imageID)) return;
    // Reads and clears the mark in one step. A cancelled id is not entered in running_, so the
    // branch for it below returns without done().
    wasCancelled = cancelled_.erase(imageID) > 0;
    if (!wasCancelled) {
      running_.insert(imageID);
      auto [c, cancel] = base::WithCancel(ctx_);
      jobCtx = c;
      jobCancel = cancel;
      runningCancel_[imageID] = cancel;
    }
  }
  // The id leaves running_ before Enqueue is called, since Enqueue ignores running ids, and a
  // retry noted in rerun_ would be lost.
  auto done = [&] {
    bool again = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      running_.erase(imageID);
      runningCancel_.erase(imageID);
      again = rerun_.erase(imageID) > 0;
    }
    if (again) Enqueue(imageID);
  };
  if (!DB) {
    done();
    return;
  }
  auto img = DB->GetImage(imageID);
  if (!img) {
    done();
    return;
  }
  if (wasCancelled) {
    // Cancel has usually written the final status already when the image was still queued; then
    // the worker only uses up the mark and reports nothing twice.
    if (!ended(img->Status)) {
      failImage(imageID, img->RunID, kCanceledText);
      refreshRunStatus(img->RunID);
    }
    return;
  }
  // The image may have ended since it was queued. "running" is accepted because an image
  // interrupted by a shutdown keeps that status in the store.
  if (img->Status != "queued" && img->Status != "running") {
    done();
    return;
  }

  Spec spec = Spec::FromJson(img->Meta);
  spec.attempts++;
  // Saved with the meta before the service is called, so an attempt after a restart submits under
  // the same id.
  if (spec.requestId.empty()) spec.requestId = base::NewUUID();
  // Case and outer spaces do not matter: " Site:abc" is a service job too.
  bool site = base::ToLower(base::TrimSpace(spec.modelRef)).rfind("site:", 0) == 0;

  // A service job first takes a slot within the user's concurrency; it stays queued meanwhile.
  struct SlotGuard {
    Manager* m;
    bool held = false;
    // Runs on every way out, exceptions included. The slot is therefore held until the image is
    // saved and the run status refreshed, not just during the service call.
    ~SlotGuard() {
      if (held) m->releaseSlot();
    }
  } slot{this};
  if (site) {
    slot.held = acquireSlot(jobCtx);
    if (!slot.held) {
      bool userCancelled = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        userCancelled = cancelled_.erase(imageID) > 0;
      }
      done();
      if (userCancelled) {
        failImage(imageID, img->RunID, kCanceledText);
        refreshRunStatus(img->RunID);
      }
      return;  // otherwise shutting down: the next start takes the image up again
    }
  }

  (void)DB->UpdateImage(imageID, {{"status", "running"}, {"error", ""},
                                  {"meta", store::RawJSONValue{base::Marshal(spec.ToJson())}}});
  emit(Event{"image", img->RunID, imageID, "running", ""});
  // No image has ended here, so run.json is rewritten only if the run's status changes.
  refreshRunStatus(img->RunID, false);

  base::Result<std::string> bytes = base::Fail("生成任务未执行");
  std::string taskID;
  int64_t cost = 0;
  bool requeued = false;
  SiteOutcome outcome;
  if (site) {
    auto r = runSiteJob(jobCtx, *img, spec, &requeued);
    if (r) {
      bytes = *r;
    } else {
      bytes = base::Fail(r.error());
    }
  } else {
    bytes = runProviderJob(jobCtx, *img, spec);
  }
  if (jobCancel) jobCancel();

  bool userCancelled = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Read after the generation returns, so a cancellation made meanwhile wins even if the bytes
    // arrived: they are dropped and the image becomes canceled.
    userCancelled = cancelled_.erase(imageID) > 0;
  }
  // runSiteJob has already stored "queued" and set the delay. If the user cancelled meanwhile, the
  // image is marked canceled below, and when the delay ends runJob drops it because of its status.
  if (requeued && !userCancelled) {
    done();
    return;
  }
  if (ctx_.Done() && !userCancelled) {
    // Shutting down: the image stays running in the store and is requeued at the next start.
    done();
    return;
  }
  if (userCancelled) {
    failImage(imageID, img->RunID, kCanceledText);
  } else {
    if (site) {
      // What the service job recorded on the image (task id, charge).
      if (auto latest = DB->GetImage(imageID)) {
        // finishImage writes both values into the finished record; without this read it would
        // replace them with an empty id and a zero charge.
        taskID = latest->RemoteTaskID;
        cost = latest->CostCents;
      }
    }
    finishImage(*img, spec, std::move(bytes), taskID, cost);
  }
  done();
  refreshRunStatus(img->RunID);
}

// The search does not stop at a match, so the last one wins: a plugin's provider replaces a user's
// with the same id. The user's own must be enabled, while those of plugins are matched by id
// alone.
std::optional<settings::Provider> Manager::findProvider(std::string_view id) {
  std::optional<settings::Provider> found;
  std::vector<settings::Provider> user;
  if (UserProviders) {
    user = UserProviders();
  } else {
    auto cur = settings::Get();
    if (cur.providers) user = *cur.providers;
  }
  for (const auto& p : user) {
    if (p.id == id && p.enabled) found = p;
  }
  if (PluginProviders) {
    for (const auto& p : PluginProviders()) {
      if (p.id == id) found = p;
    }
  }
  return found;
}

base::Result<std::string> Manager::runProviderJob(const base::Context& ctx, const store::Image& img, Spec& spec) {
  (void)img;
  std::string_view ref = base::TrimSpace(spec.modelRef);
  std::string_view pid, mid;
  // "p1:m1" gives provider "p1" and model "m1"; a missing colon or a blank side is refused before
  // any provider is looked up.
  if (!base::Cut(ref, ":", &pid, &mid) || base::TrimSpace(pid).empty() || base::TrimSpace(mid).empty()) {
    return base::Fail(base::Errorf("无效的模型：{}", ref));
  }
  auto prov = findProvider(base::TrimSpace(pid));
  if (!prov) return base::Fail(kProviderMissingText);
  providers::ImageRequest req;
  req.model = std::string(base::TrimSpace(mid));
  req.prompt = spec.prompt;
  req.ratio = spec.ratio;
  req.refs = spec.refs;
  req.mask = spec.mask;
  auto deadline = base::Clock::now() + timing.providerLimit;
  // Derived from the job's context, so the call ends at the time limit or on a cancellation,
  // whichever comes first.
  auto [callCtx, cancel] = base::WithDeadline(ctx, deadline);
  auto out = providers::GenerateImage(callCtx, *prov, req);
  // The transport's own timer may fire a moment before the context's.
  bool timedOut = !out && !ctx.Done() &&
                  (callCtx.Done() || base::Clock::now() + std::chrono::milliseconds(100) >= deadline);
  // Must come after timedOut is worked out, because cancelling makes callCtx.Done() true for every
  // failure. With the 300 s limit, a failure at 299.95 s counts as a timeout, one at 40 s keeps
  // its own error, and a cancelled job is not reported as a timeout.
  cancel();
  if (timedOut) return base::Fail(kProviderTimeoutText);
  if (!out) return base::Fail(out.error());
  return std::move(out->data);
}

int Manager::siteLimit(const base::Context& ctx) {
  // Held across the request on purpose: workers that arrive together wait for one answer and then
  // use the stored value instead of each asking the service.
  std::lock_guard<std::mutex> l(limitMu_);
  auto now = base::Clock::now();
  if (siteLimit_ > 0 && now - siteLimitAt_ < timing.limitsTTL) return siteLimit_;
  int limit = kDefaultSiteConcurrency;
  if (Site) {
    auto [c, cancel] = base::WithTimeout(ctx, timing.limitsDeadline);
    auto r = RequestLimits(*Site, c);
    cancel();
    if (r) limit = *r;
  }
  // The default is stored as well when the request fails, so an unreachable service is not asked
  // again until limitsTTL has passed.
  siteLimit_ = limit;
  siteLimitAt_ = now;
  return limit;
}

bool Manager::acquireSlot(const base::Context& ctx) {
  // Asked before mu_ is taken, because it may wait on the network. The value then stays fixed for
  // this whole wait.
  int limit = siteLimit(ctx);
  std::unique_lock<std::mutex> l(mu_);
  while (siteRunning_ >= limit) {
    if (ctx.Done()) return false;
    // Cancelling one image does not signal slot_, so the time bound is what lets its waiter notice
    // the end of its context.
    slot_.wait_for(l, timing.slotWait);
  }
  // A slot freed by a cancellation wakes the waiters of the same cancellation: they must not take it.
  if (ctx.Done()) return false;
  siteRunning_++;
  return true;
}

void Manager::releaseSlot() {
  {
    std::lock_guard<std::mutex> l(mu_);
    siteRunning_--;
  }
  // Wakes all waiters, because a single one chosen might be cancelled and leave the slot unused
  // until another's wait runs out.
  slot_.notify_all();
}

// Submits until the service accepts, polls the task, downloads the first picture and records what
// the service reported. On a busy answer it schedules a later run and sets *requeued, and the
// caller must look at that flag before the returned error.
base::Result<std::string> Manager::runSiteJob(const base::Context& ctx, const store::Image& img, Spec& spec,
                                              bool* requeued) {
  if (!Site) return base::Fail("官网服务不可用");
  if (!Site->LoggedIn()) return base::Fail(site::ErrLoginRequired());

  SubmitRequest req;
  req.requestId = spec.requestId;
  req.model = spec.model;
  // Cuts the five characters of "site:", whose presence runJob has checked: "site:abc" gives
  // "abc".
  if (req.model.empty()) req.model = std::string(base::TrimSpace(spec.modelRef).substr(5));
  req.prompt = spec.prompt;
  req.ratio = spec.ratio;
  req.resolution = spec.resolution;
  req.quality = spec.quality;
  req.quoteId = spec.quoteId;
  req.clientRunId = img.RunID;
  bool keepPrivate = KeepPrivate ? KeepPrivate() : settings::Get().keepSiteGenerationsPrivate;
  req.visibility = keepPrivate ? "private" : "public";
  // An unreadable file ends the job here, before anything has been submitted.
  for (const auto& ref : spec.refs) req.images.push_back(VTRY(fileDataURL(ref)));
  if (!spec.mask.empty()) req.mask = VTRY(fileDataURL(spec.mask));


  Submitted sub;
  bool requoted = false;
  size_t transient = 0;
  for (;;) {
    auto r = Submit(*Site, ctx, req);
    if (r) {
      sub = *r;
      break;
    }
    const base::Error& err = r.error();
    // Comes before the error is classified; otherwise a call broken off by cancellation could be
    // taken for a busy or passing fault and tried again.
    if (ctx.Done()) return base::Fail(err);
    if (IsBusyError(err)) {
      auto now = base::Clock::now();
      int attempt = 0;
      bool over = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        // emplace keeps the time of the first busy answer across the separate runs of this image,
        // so busyLimit covers the whole spell and not just one run.
        auto [it, inserted] = firstBusy_.emplace(img.ID, now);
        over = !inserted && now - it->second > timing.busyLimit;
        attempt = busyAttempts_[img.ID]++;
        if (over) {
          firstBusy_.erase(img.ID);
          busyAttempts_.erase(img.ID);
        }
      }
      if (over) return base::Fail(kBusyTimeoutText);
      // With the default timing the delays are 5, 10, 20 and 40 s, then 80 s cut to 60 s. The cap
      // of 20 on the exponent keeps the shift and the product from overflowing.
      base::Duration delay = timing.busyBase * (int64_t(1) << std::min(attempt, 20));
      delay = std::min(delay, timing.busyMaxDelay);
      (void)DB->UpdateImage(img.ID, {{"status", "queued"}});
      emit(Event{"image", img.RunID, img.ID, "queued", ""});
      requeueLater(img.ID, delay);
      *requeued = true;
      // This text does not reach the image: runJob either leaves it queued or, if the user
      // cancelled, writes the cancel text.
      return base::Fail("官网繁忙，稍后重试");
    }
    if (IsQuoteExpiredError(err) && !requoted) {
      // One new quote per run of the job; a second expiry falls through to the checks below
      // instead of looping. The request id stays the same.
      requoted = true;
      QuoteRequest q{req.model, req.resolution, req.quality, 1, static_cast<int64_t>(req.images.size())};
      auto quote = RequestQuote(*Site, ctx, q);
      if (!quote) return base::Fail(base::Error(SiteErrorText(quote.error())));
      req.quoteId = quote->quoteId;
      spec.quoteId = quote->quoteId;
      continue;
    }
    // Three delays allow three repeats, after 1, 2 and 4 s; the next passing fault ends the job. A
    // new quote does not reset the count.
    if (IsTransientError(err) && transient < timing.transientDelays.size()) {
      if (!base::Sleep(ctx, timing.transientDelays[transient++])) return base::Fail(base::CancelledError());
      continue;
    }
    return base::Fail(base::Error(SiteErrorText(err)));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Accepted, so the busy spell is over; a later one starts again with the shortest delay and a
    // full busyLimit.
    firstBusy_.erase(img.ID);
    busyAttempts_.erase(img.ID);
  }
  (void)DB->UpdateImage(img.ID, {{"remote_task_id", sub.taskId},
                                 {"meta", store::RawJSONValue{base::Marshal(spec.ToJson())}}});
  emit(Event{"balance", img.RunID, "", "charged", ""});

  auto deadline = base::Clock::now() + timing.pollLimit;
  TaskState task;
  for (;;) {
    if (!base::Sleep(ctx, timing.pollInterval)) return base::Fail(base::CancelledError());
    auto t = Task(*Site, ctx, sub.taskId, spec.requestId);
    if (t) {
      task = *t;
      if (task.Done()) break;
      if (task.Failed()) {
        std::string msg(base::TrimSpace(task.error));
        if (task.code == "insufficient_cash") msg = "余额不足：" + (msg.empty() ? std::string("请充值后重试") : msg);
        if (msg.empty()) msg = "官网生成失败";
        return base::Fail(msg);
      }
    } else if (!IsTransientError(t.error())) {
      // Passing faults while polling are ignored, since the task goes on at the service; only the
      // deadline below ends a series of them.
      return base::Fail(base::Error(SiteErrorText(t.error())));
    }
    // Checked after the query, so a task found finished in the last poll is still accepted.
    if (base::Clock::now() >= deadline) return base::Fail(kPollTimeoutText);
  }
  if (task.images.empty()) return base::Fail("官网未返回图片");
  auto file = Site->Fetch(ctx, task.images.front());
  if (!file) return base::Fail(base::Error::Prefix("下载生成图片失败：", file.error()));
  if (media::SniffDecodable(file->data).empty()) return base::Fail("官网返回的不是图片");

  // Record what the service said about the generation beside the image.
  store::Changes imgChanges{{"cost_cents", task.costCents}};
  (void)DB->UpdateImage(img.ID, imgChanges);
  std::string genId = task.genId.empty() ? sub.genId : task.genId;
  bool published = false;
  {
    // Two images of one run may finish together: the run's fields are set once, under the lock.
    std::lock_guard<std::mutex> l(runMu_);
    auto run = DB->GetRun(img.RunID);
    if (!run) return base::Fail(kCanceledText);
    store::Changes rc;
    if (run->RemoteRunID.empty() && !genId.empty()) rc.insert_or_assign("remote_run_id", store::Value(genId));
    // The first published work of a run is kept; later images of the same run do not replace it.
    if (!task.workId.empty() && run->PublishedWorkID.empty()) {
      rc.insert_or_assign("published_work_id", store::Value(task.workId));
      std::string url = task.workUrl.empty() ? Site->Base() + "/t/work-" + task.workId : task.workUrl;
      rc.insert_or_assign("published_url", store::Value(url));
    }
    if (!rc.empty()) (void)DB->UpdateRun(img.RunID, rc);
    // True only for the job that set the field, so the run reports its publication once.
    published = rc.count("published_work_id") > 0;
  }
  // Sent after runMu_ is released, because Emit's receiver may call back into the manager.
  if (published) emit(Event{"work_published", img.RunID, "", "published", ""});
  return std::move(file->data);
}

// Turns the result into the image's final record. Each way out sends exactly one image event,
// through failImage or the "done" at the end; the run's status is left to runJob.
void Manager::finishImage(const store::Image& img, const Spec& spec, base::Result<std::string> bytes,
                          const std::string& remoteTaskID, int64_t costCents) {
  (void)spec;
  if (!bytes) {
    failImage(img.ID, img.RunID, netutil::UserErrorText(bytes.error()));
    return;
  }
  auto run = DB->GetRun(img.RunID);
  if (!run) {
    // The work was deleted while its image was being made.
    failImage(img.ID, img.RunID, kCanceledText);
    return;
  }
  std::string dir = run->Dir;
  if (base::TrimSpace(dir).empty()) {
    // The path contains the local date, so it is worked out once and stored; computed again after
    // midnight it would split the run over two folders.
    dir = RunDir(run->ID);
    (void)DB->UpdateRun(run->ID, {{"dir", dir}});
  }
  auto saved = SaveRunImage(dir, static_cast<int>(img.Idx), *bytes);
  if (!saved) {
    failImage(img.ID, img.RunID, saved.error().message());
    return;
  }
  // Written only after the files are saved, so a "done" record always has a path that was written.
  auto st = DB->UpdateImage(img.ID, {{"status", "done"},
                                     {"path", saved->path},
                                     {"thumb", saved->thumb},
                                     {"width", saved->width},
                                     {"height", saved->height},
                                     {"sha256", saved->sha256},
                                     {"error", ""},
                                     {"remote_task_id", remoteTaskID},
                                     {"cost_cents", costCents}});
  if (!st) {
    failImage(img.ID, img.RunID, "保存生成结果失败：" + st.error().message());
    return;
  }
  emit(Event{"image", img.RunID, img.ID, "done", ""});
}

// Reading the images, deriving the status and storing it happen under runMu_ as one step;
// otherwise two images ending together could leave the older result in the store. For a deleted
// run the status is only returned.
std::string Manager::refreshRunStatus(const std::string& runID, bool imageEnded) {
  if (!DB) return {};
  std::optional<Event> ev;
  std::string status;
  {
    std::lock_guard<std::mutex> l(runMu_);
    // A live run comes with its images; a deleted one only has them.
    auto run = DB->GetRun(runID);
    std::vector<store::Image> images;
    if (run) {
      images = run->Images;
    } else if (auto imgs = DB->Images(runID)) {
      images = std::move(*imgs);
    } else {
      return {};
    }
    std::string current = run ? run->Status : std::string();
    status = RunStatusOf(images);
    bool allEnded = std::all_of(images.begin(), images.end(), [](const store::Image& i) { return ended(i.Status); });
    // Keeps a started run from falling back: with one image canceled and one still queued,
    // RunStatusOf gives "queued", but the run stays "running".
    if (!allEnded && current == "running") status = "running";
    if (run && status != current) {
      std::string err;
      if (status == "failed") {
        // The first image with a non-blank error speaks for the run; for any status but "failed"
        // the run's error is cleared.
        for (const auto& i : images) {
          if (!base::TrimSpace(i.Error).empty()) {
            err = i.Error;
            break;
          }
        }
      }
      (void)DB->UpdateRun(runID, {{"status", status}, {"error", err}});
      // The copy in memory is updated too, because run.json is written from it below.
      run->Status = status;
      run->Error = err;
      ev = Event{"run", runID, "", status, err};
    }
    // run.json carries the status and the finished images: rewrite it when either changed.
    if (run && (ev || imageEnded)) (void)writeRunJSONFile(*run, images);
  }
  if (ev) emit(*ev);
  return status;
}

base::Result<bool> Manager::Cancel(const std::string& imageID) {
  if (!DB) return base::Fail("数据库不可用");
  auto img = DB->GetImage(imageID);
  if (!img) return base::Fail(img.error());
  if (ended(img->Status)) return false;
  bool running = false;
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The mark is set before the context is cancelled: the worker tells a user's cancellation from
    // a shutdown by this mark alone. The cancel function is copied under the lock and called
    // outside it.
    cancelled_.insert(imageID);
    running = running_.count(imageID) > 0;
    if (auto it = runningCancel_.find(imageID); it != runningCancel_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  // A queued id cannot be taken out of the queue; the image is marked canceled at once, and the
  // worker that pops the id later clears the mark.
  if (!running) {
    failImage(imageID, img->RunID, kCanceledText);
    refreshRunStatus(img->RunID);
    // An image that waited in the store only is never taken by a worker: nothing will clear
    // its mark but this.
    std::lock_guard<std::mutex> l(mu_);
    if (!inQueue_.count(imageID) && !running_.count(imageID) && !waiting_.count(imageID)) cancelled_.erase(imageID);
  }
  return true;
}

base::Status Manager::Retry(const std::string& imageID) {
  if (!DB) return base::Fail("数据库不可用");
  auto img = VTRY(DB->GetImage(imageID));
  if (img.Status != "failed" && img.Status != "canceled") {
    return base::Fail(base::InvalidArgument("只有失败或已取消的图片可以重试"));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // An old mark would cancel the new attempt as soon as a worker takes it, and old busy records
    // would count against its limit.
    cancelled_.erase(imageID);
    busyAttempts_.erase(imageID);
    firstBusy_.erase(imageID);
  }
  // Must precede Enqueue, since runJob drops an image whose stored status is still failed or
  // canceled. Meta is not touched, so the request id is kept.
  VTRY(DB->UpdateImage(imageID, {{"status", "queued"}, {"error", ""}}));
  emit(Event{"image", img.RunID, imageID, "queued", ""});
  std::optional<Event> ev;
  {
    std::lock_guard<std::mutex> l(runMu_);
    // Only an ended run goes back to "queued"; one still working on other images keeps its status.
    if (auto run = DB->GetRun(img.RunID); run && ended(run->Status == "partial" ? "done" : run->Status)) {
      (void)DB->UpdateRun(img.RunID, {{"status", "queued"}, {"error", ""}});
      ev = Event{"run", img.RunID, "", "queued", ""};
    }
  }
  if (ev) emit(*ev);
  {
    // The image has ended, but its worker may not have let go of it yet: then the worker queues it
    // as it lets go, rather than the request being dropped and the image left queued for nobody.
    std::lock_guard<std::mutex> l(mu_);
    if (running_.count(imageID)) {
      rerun_.insert(imageID);
      return {};
    }
  }
  Enqueue(imageID);
  return {};
}

}  // namespace velmora::jobs
