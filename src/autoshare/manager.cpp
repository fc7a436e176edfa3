/*
 * Moves queue entries from pending through publishing to an end state, keeping the list, the skip
 * map and the timers under one mutex. Enqueue inserts an entry and arms its countdown; when that
 * runs out, a background task calls Execute, which the manual calls PublishNow and Retry also use.
 * Execute takes the publish slot, marks the entry under the lock, publishes a copy without the
 * lock, then locks again to record the outcome. The public operations that read or change the
 * queue load it first, since loading is lazy. Changes are persisted and copied into a snapshot
 * under the lock, and the event goes out after it is released.
 */
#include "autoshare/manager.h"

#include <algorithm>

#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"

namespace velmora::autoshare {

using base::Json;

namespace {

constexpr const char* kQueueKey = "auto_share_queue_v1";
constexpr const char* kSkipKey = "auto_share_skipped_v1";
// This text is also a marker: loading compares stored reasons with it to recognise interrupted
// entries that lack the flag, so changing it stops older stored entries from matching.
constexpr const char* kInterruptedReason = "上次退出时发布中断，可点击重试";

base::Error notFound() { return base::Error("找不到该自动发布记录", base::ErrorKind::kInvalidArgument); }

Json encodeItems(const std::vector<Item>& items) {
  Json a = Json::array();
  for (const auto& it : items) a.push_back(base::EncodeJSON(it));
  return a;
}

// Keys mapped to false are dropped, which agrees with loading, where only a boolean true counts as
// skipped.
Json encodeSkipped(const std::map<std::string, bool>& skipped) {
  Json j = Json::object();
  for (const auto& [k, v] : skipped) {
    if (v) j[k] = true;
  }
  return j;
}

int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Manager::Manager(Env env) : env_(std::move(env)) {}

// Countdown tasks hold only a weak pointer and a shared counter, so they can wake and end after
// the manager is gone.
Manager::~Manager() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [id, cancel] : timers_) cancel();
  timers_.clear();
}

settings::AutoShareConfig Manager::Config() const {
  return settings::NormalizeAutoShare(env_.config ? env_.config() : settings::AutoShareConfig{});
}

bool Manager::KindEnabled(const std::string& kind) {
  auto c = Config();
  const auto* cat = CategoryOf(c, kind);
  return cat && cat->enabled;
}

// The caller holds mu_. The skip map is read before the queue, so it survives when the queue turns
// out to be damaged.
void Manager::ensureLoadedLocked() {
  if (loaded_) return;
  loaded_ = true;  // a failed load is not tried again
  if (!env_.db) return;
  Json skipped;
  if (env_.db->GetKV(kSkipKey, skipped) && skipped.is_object()) {
    for (auto& [k, v] : skipped.items()) {
      if (v.is_boolean() && v.get<bool>()) userSkipped_[k] = true;
    }
  }
  Json stored;
  if (!env_.db->GetKV(kQueueKey, stored) || !stored.is_array() || stored.empty()) return;
  std::vector<Item> items;
  for (const auto& v : stored) {
    Item it;
    if (!v.is_object() || !base::DecodeJSON(v, it)) return;  // a damaged queue reads as empty
    items.push_back(std::move(it));
  }
  bool changed = false, skipChanged = false;
  for (auto& it : items) {
    if (it.Thumb.rfind("/files/local?path=", 0) == 0) {
      std::string plain = localThumbURL(it.Thumb);
      if (plain != it.Thumb) {
        it.Thumb = plain;
        changed = true;
      }
    }
    // No timer exists for a stored countdown after a restart. The skip map is left alone here, so
    // a history scan may still queue this target again.
    if (it.Status == "pending") {
      it.Status = "canceled";
      it.Reason = "客户端已重启，已取消上次未完成的倒计时";
      it.ScheduledAt = 0;
      changed = true;
    } else if (it.Status == "publishing") {
      it.Status = "failed";
      it.Reason = kInterruptedReason;
      it.ScheduledAt = 0;
      it.Interrupted = true;
      changed = true;
    } else if (it.Status == "failed" && it.Reason == kInterruptedReason && !it.Interrupted) {
      it.Interrupted = true;  // converted by a build that did not keep the flag
      changed = true;
    }
    // The service may have the interrupted publication: only the user's retry sends it again.
    if (it.Interrupted && !userSkipped_.count(it.Key())) {
      userSkipped_[it.Key()] = true;
      skipChanged = true;
    }
  }
  // A plain cut is enough because no active entry is left after the loop. The stored list can be
  // longer than the limit: with 70 active entries the cap keeps 20 others, so 90 are stored and 80
  // remain here.
  if (items.size() > kMaxItems) {
    items.resize(kMaxItems);
    changed = true;
  }
  items_ = std::move(items);
  if (changed) {
    if (auto st = env_.db->SetKV(kQueueKey, encodeItems(items_)); !st) {
      base::Logf("保存自动发布队列失败：{}", st.error().message());
    }
  }
  if (skipChanged) (void)env_.db->SetKV(kSkipKey, encodeSkipped(userSkipped_));
}

// The caller holds mu_. The list is rebuilt by the cap, so an Item pointer or iterator obtained
// earlier must not be used after this call.
void Manager::persistLocked() {
  items_ = CapItems(std::move(items_));
  if (!env_.db) return;
  // The list in memory stays authoritative when a write fails.
  if (auto st = env_.db->SetKV(kQueueKey, encodeItems(items_)); !st) {
    base::Logf("保存自动发布队列失败：{}", st.error().message());
  }
  (void)env_.db->SetKV(kSkipKey, encodeSkipped(userSkipped_));
}

// The config and loggedIn callbacks run here with mu_ held, and the mutex is not recursive, so
// they must not call back into a manager method that locks it.
Snapshot Manager::snapshotLocked() {
  Snapshot s;
  s.Config = Config();
  s.LoggedIn = LoggedIn();
  for (const auto& it : items_) {
    if (it.Active()) ++s.PendingCount;
    if (it.Status == "failed") ++s.FailedCount;
  }
  s.ServerNow = NowMillis();
  s.Items = items_;
  return s;
}

// Called after mu_ is released, so a listener may call the manager from within the event.
void Manager::send(const Snapshot& s) {
  if (env_.emit) env_.emit("auto_share", base::EncodeJSON(s));
}

Snapshot Manager::Snap() {
  std::lock_guard<std::mutex> l(mu_);
  ensureLoadedLocked();
  return snapshotLocked();
}

void Manager::EmitSnapshot() { send(Snap()); }

// Must not be called from a countdown or scan task: that task is itself counted, so the wait would
// never end.
void Manager::WaitIdle() {
  std::unique_lock<std::mutex> l(tasks_->mu);
  tasks_->cv.wait(l, [&] { return tasks_->running == 0; });
}

// Cancelling ends only the sleep; a publication already started has its own context and goes on.
// Entries still pending stay so in the store, and the next load cancels them.
void Manager::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  for (auto& [id, cancel] : timers_) cancel();
  timers_.clear();
}

// Unlike Skip, this sets neither UserSkipped nor a skip key, so history scans can take these
// targets up again once the kind is enabled. Without a match nothing is written or sent.
void Manager::CancelPendingByKinds(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return;
  std::optional<Snapshot> snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    bool changed = false;
    for (auto& it : items_) {
      if (it.Status != "pending" || std::find(kinds.begin(), kinds.end(), it.Kind) == kinds.end()) continue;
      stopTimerLocked(it.ID);
      it.Status = "canceled";
      it.Reason = "已关闭该栏目自动发布";
      it.ScheduledAt = 0;
      changed = true;
    }
    if (changed) {
      persistLocked();
      snap = snapshotLocked();
    }
  }
  if (snap) send(*snap);
}

// The pointer is valid only while mu_ is held and items_ is not changed.
Item* Manager::findLocked(const std::string& id) {
  for (auto& it : items_) {
    if (it.ID == id) return &it;
  }
  return nullptr;
}

// An id without a timer is fine. Execute also calls this for a countdown that has already run out,
// where it just removes the map entry.
void Manager::stopTimerLocked(const std::string& id) {
  if (auto t = timers_.find(id); t != timers_.end()) {
    t->second();
    timers_.erase(t);
  }
}

void Manager::startTimerLocked(const std::string& id, base::Duration d) {
  stopTimerLocked(id);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  timers_[id] = cancel;
  // Needs a manager owned by a shared_ptr; otherwise the lock in the task fails and the countdown
  // ends without publishing.
  std::weak_ptr<Manager> weak = weak_from_this();
  auto tasks = tasks_;
  {
    std::lock_guard<std::mutex> t(tasks->mu);
    // Counted before the task starts, so WaitIdle cannot see zero between the two.
    ++tasks->running;
  }
  base::Go([weak, ctx = ctx, id, d, tasks] {
    // Declared before self and therefore destroyed after it: the count drops on each return path,
    // and only once the task has let go of the manager.
    struct Done {
      std::shared_ptr<TaskCount> tasks;
      ~Done() {
        std::lock_guard<std::mutex> t(tasks->mu);
        if (--tasks->running == 0) tasks->cv.notify_all();
      }
    } done{tasks};
    if (!base::Sleep(ctx, d)) return;  // stopped
    auto self = weak.lock();
    if (!self) return;
    // A fresh limit of its own: a countdown belongs to no request.
    auto [limited, finish] = base::WithTimeout(base::Context::Background(), self->env_.timerLimit);
    (void)self->Execute(limited, id, false);
    finish();
  }, "auto-share-countdown");
}

// The wait wakes every 50 ms because a cancelled context does not notify slotCv_; without that, a
// waiter could stay past its deadline until the slot is freed.
bool Manager::acquireSlot(const base::Context& ctx) {
  std::unique_lock<std::mutex> l(slotMu_);
  while (slotBusy_) {
    if (ctx.Done()) return false;
    slotCv_.wait_for(l, std::chrono::milliseconds(50));
  }
  // The slot may come free just as the context ends; it is then left for another waiter.
  if (ctx.Done()) return false;
  slotBusy_ = true;
  return true;
}

void Manager::releaseSlot() {
  {
    std::lock_guard<std::mutex> l(slotMu_);
    slotBusy_ = false;
  }
  slotCv_.notify_all();
}

// An active or published entry for the same target suppresses the record. Failed, canceled and
// skipped ones do not, so a target can have several such rows in the history.
void Manager::RecordSkipped(const std::string& reason, Item item) {
  item.ID = base::NewID("as");
  item.Status = "skipped";
  item.Reason = reason;
  item.CreatedAt = NowMillis();
  item.ScheduledAt = 0;
  Snapshot snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    for (const auto& it : items_) {
      if (it.Kind == item.Kind && it.TargetID == item.TargetID &&
          (it.Active() || it.Status == "published")) {
        return;
      }
    }
    items_.insert(items_.begin(), std::move(item));
    persistLocked();
    snap = snapshotLocked();
  }
  send(snap);
}

// The skip map and the UserSkipped and Interrupted flags hold back only historical entries; a
// request from a hook passes them. A published or publishing entry met in the search refuses both.
std::string Manager::Enqueue(base::Duration extraDelay, bool emit, Item item) {
  std::optional<Snapshot> snap;
  std::string id;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    if (closed_) return {};
    const std::string key = item.Key();
    if (item.Historical && userSkipped_.count(key)) return {};
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->Kind != item.Kind || it->TargetID != item.TargetID) continue;
      if (it->Status == "published" || it->Status == "publishing") return {};
      if (item.Historical && (it->UserSkipped || it->Interrupted)) return {};
      // The new request replaces the waiting one, with its own id, price and full countdown. The
      // loop must end here because the erase invalidates the iterator.
      if (it->Status == "pending") {
        stopTimerLocked(it->ID);
        items_.erase(it);
        break;
      }
    }
    base::Duration delay = env_.countdown + extraDelay;
    item.ID = base::NewID("as");
    item.Status = "pending";
    item.Reason.clear();
    item.CreatedAt = NowMillis();
    // With a 30 s countdown and 2 s of extra delay, this is CreatedAt + 32000.
    item.ScheduledAt = item.CreatedAt + millis(delay);
    id = item.ID;
    items_.insert(items_.begin(), std::move(item));
    persistLocked();
    // Armed while mu_ is still held, so even a zero delay cannot reach Execute's lookup before the
    // entry is in place.
    startTimerLocked(id, delay);
    if (emit) snap = snapshotLocked();
  }
  if (snap) send(*snap);
  return id;
}

// An automatic call returns success even when publishing failed; the error is then found only in
// the entry's Reason. A manual call gets the error, but also gets success without publishing when
// the entry is no longer pending.
base::Status Manager::Execute(const base::Context& ctx, const std::string& id, bool manual, bool recheck) {
  if (!acquireSlot(ctx)) {
    if (manual) return base::Fail(ctx.Err().value_or(base::CancelledError()));
    // A countdown that could not get the slot in time is armed again rather than left
    // pending with its time in the past.
    std::optional<Snapshot> snap;
    {
      std::lock_guard<std::mutex> l(mu_);
      Item* it = findLocked(id);
      // The entry may have been skipped, deleted or published by another call during the wait, and
      // after Stop no countdown may be armed.
      if (!it || it->Status != "pending" || closed_) return {};
      it->ScheduledAt = NowMillis() + millis(env_.countdown);
      persistLocked();
      startTimerLocked(id, env_.countdown);
      snap = snapshotLocked();
    }
    send(*snap);
    return {};
  }
  struct SlotGuard {
    Manager* m;
    ~SlotGuard() { m->releaseSlot(); }
  } guard{this};

  Item copy;
  Snapshot snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    Item* it = findLocked(id);
    if (!it) {
      if (manual) return base::Fail(notFound());
      return {};
    }
    // Checked only once the slot is held: a skip or another Execute may have come first during the
    // wait, and this keeps the entry from being sent twice.
    if (it->Status != "pending") return {};
    stopTimerLocked(id);
    // Stored before the request goes out, so if the process ends midway the next load finds
    // "publishing" and treats the entry as interrupted.
    it->Status = "publishing";
    it->ScheduledAt = 0;
    // Publishing works on a copy because items_ can change, and the pointer become invalid, while
    // the lock is released.
    copy = *it;
    persistLocked();
    snap = snapshotLocked();
  }
  send(snap);

  Outcome out = publishTarget(ctx, copy, recheck);

  bool kindActive = false, closed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Looked up again because Delete accepts an entry that is publishing; its outcome is then
    // dropped.
    if (Item* it = findLocked(id)) {
      it->Interrupted = false;
      if (out.error) {
        it->Status = "failed";
        it->Reason = compactAutoShareError(*out.error);
        // No answer came: the service may have published it, so no scan sends it again.
        if (mayHaveReachedService(*out.error)) {
          it->Interrupted = true;
          userSkipped_[it->Key()] = true;
        }
      } else if (!out.skipReason.empty()) {
        it->Status = "skipped";
        it->Reason = out.skipReason;
        // A skip that is not permanent leaves the target open to later history scans.
        if (out.permanent) {
          it->UserSkipped = true;
          userSkipped_[it->Key()] = true;
        }
      } else {
        it->Status = "published";
        it->Reason.clear();
        it->URL = out.url;
        it->PublishedAt = NowMillis();
      }
    }
    persistLocked();
    snap = snapshotLocked();
    for (const auto& it : items_) {
      if (it.Kind == copy.Kind && it.Active()) kindActive = true;
    }
    closed = closed_;
  }
  send(snap);

  // A plain failure or a temporary skip stops the chain: Enqueue would accept the same target
  // again, and the follow-up scan could repeat it without end. A permanent skip lets the chain go
  // on, as its key now excludes the target.
  bool advanced = !out.error && (out.skipReason.empty() || out.permanent);
  // The next scan of the kind starts only when its last active entry has finished, so each batch
  // drains before another is queued.
  if (!closed && advanced && copy.Historical && !kindActive && KindEnabled(copy.Kind)) {
    std::weak_ptr<Manager> weak = weak_from_this();
    std::string kind = copy.Kind;
    auto tasks = tasks_;
    {
      std::lock_guard<std::mutex> t(tasks->mu);
      ++tasks->running;
    }
    base::Go([weak, kind, tasks] {
      // self lives only for this statement, so the manager is released before the count drops.
      if (auto self = weak.lock()) (void)self->ScanHistorical({kind});
      std::lock_guard<std::mutex> t(tasks->mu);
      if (--tasks->running == 0) tasks->cv.notify_all();
    }, "auto-share-history");
  }
  if (manual && out.error) return base::Fail(*out.error);
  return {};
}

// Entries already publishing are left to finish. The snapshot is stored and sent even when nothing
// was pending.
Snapshot Manager::SkipAll() {
  Snapshot snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    for (auto& it : items_) {
      if (it.Status != "pending") continue;
      stopTimerLocked(it.ID);
      it.Status = "canceled";
      it.UserSkipped = true;
      it.Reason = "已批量跳过";
      it.ScheduledAt = 0;
      userSkipped_[it.Key()] = true;
    }
    persistLocked();
    snap = snapshotLocked();
  }
  send(snap);
  return snap;
}

// An entry that is not pending is left as it is: the answer is the current snapshot, with no
// event.
base::Result<Snapshot> Manager::Skip(const std::string& id) {
  Snapshot snap;
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    Item* it = findLocked(id);
    if (!it) return base::Fail(notFound());
    if (it->Status == "pending") {
      stopTimerLocked(id);
      it->Status = "canceled";
      it->UserSkipped = true;
      it->Reason = "已手动跳过";
      it->ScheduledAt = 0;
      userSkipped_[it->Key()] = true;
      persistLocked();
      changed = true;
    }
    snap = snapshotLocked();
  }
  if (changed) send(snap);
  return snap;
}

base::Result<Snapshot> Manager::PublishNow(const base::Context& ctx, const std::string& id, int64_t price) {
  // A price of zero or less keeps the entry's own. The lock is released before Execute, which
  // takes the slot first and then mu_ itself.
  if (price > 0) {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    if (Item* it = findLocked(id); it && it->Status == "pending") {
      if (!PriceAllowed(it->Kind, price)) return base::Fail(base::Error(PriceMessage(it->Kind), base::ErrorKind::kInvalidArgument));
      it->Price = price;
      persistLocked();
    }
  }
  VTRY(Execute(ctx, id, true));
  return Snap();
}

base::Result<Snapshot> Manager::Retry(const base::Context& ctx, const std::string& id, int64_t price) {
  std::optional<Item> interrupted;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    Item* it = findLocked(id);
    if (!it) return base::Fail(notFound());
    // Refuses a bad price before the lookup below can spend a service call on it.
    if (price > 0 && !PriceAllowed(it->Kind, price)) {
      return base::Fail(base::Error(PriceMessage(it->Kind), base::ErrorKind::kInvalidArgument));
    }
    if (it->Status == "failed" && it->Interrupted) interrupted = *it;
  }
  // The service may hold what the interrupted publication sent: asked outside the lock, and a
  // target found published is recorded as such rather than sent a second time.
  if (interrupted && env_.lookupPublished) {
    auto found = env_.lookupPublished(ctx, *interrupted);
    // A lookup that fails or finds nothing falls through to sending again, with recheck telling
    // the publisher that an earlier copy may exist.
    if (found && *found) {
      Snapshot snap;
      {
        std::lock_guard<std::mutex> l(mu_);
        Item* it = findLocked(id);
        if (!it) return base::Fail(notFound());
        // The state is tested again because another call may have changed the entry during the
        // lookup. The skip key stays, so scans avoid the target even after the history is cleared.
        if (it->Status == "failed" && it->Interrupted) {
          it->Status = "published";
          it->Interrupted = false;
          it->Reason.clear();
          it->URL = **found;
          it->PublishedAt = NowMillis();
          persistLocked();
        }
        snap = snapshotLocked();
      }
      send(snap);
      return snap;
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    Item* it = findLocked(id);
    if (!it) return base::Fail(notFound());
    if (price > 0) {
      if (!PriceAllowed(it->Kind, price)) return base::Fail(base::Error(PriceMessage(it->Kind), base::ErrorKind::kInvalidArgument));
      it->Price = price;
    }
    // Other states go to Execute unchanged, which publishes a pending entry at once and leaves a
    // published or publishing one alone.
    if (it->Status == "failed" || it->Status == "canceled" || it->Status == "skipped") {
      it->Status = "pending";
      it->UserSkipped = false;
      it->Interrupted = false;
      it->Reason.clear();
      it->ScheduledAt = 0;
      userSkipped_.erase(it->Key());
      persistLocked();
    }
  }
  // Uses the copy taken at the start, since the entry's own Interrupted flag has been cleared by
  // now.
  VTRY(Execute(ctx, id, true, interrupted.has_value()));
  return Snap();
}

// The skip map is kept, so targets the user skipped stay out of history scans after their entries
// are gone.
Snapshot Manager::ClearHistory() {
  Snapshot snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    std::vector<Item> keep;
    for (auto& it : items_) {
      if (it.Active()) keep.push_back(std::move(it));
    }
    items_ = std::move(keep);
    persistLocked();
    snap = snapshotLocked();
  }
  send(snap);
  return snap;
}

// Works in any state. An unknown id gives the current snapshot without an event, and a skip key
// for the target remains.
Snapshot Manager::Delete(const std::string& id) {
  Snapshot snap;
  bool removed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& x) { return x.ID == id; });
    if (it != items_.end()) {
      stopTimerLocked(id);
      items_.erase(it);
      persistLocked();
      removed = true;
    }
    snap = snapshotLocked();
  }
  if (removed) send(snap);
  return snap;
}

// Matches the target across kinds but removes only pending and failed entries; one being published
// and the rest of the history stay. A blank id is ignored so that it cannot match entries with an
// empty target.
void Manager::RemoveByTarget(const std::string& targetID) {
  std::string id(base::TrimSpace(targetID));
  if (id.empty()) return;
  std::optional<Snapshot> snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    bool removed = false;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->TargetID == id && (it->Status == "pending" || it->Status == "failed")) {
        stopTimerLocked(it->ID);
        it = items_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    if (removed) {
      persistLocked();
      snap = snapshotLocked();
    }
  }
  if (snap) send(*snap);
}

}  // namespace velmora::autoshare
