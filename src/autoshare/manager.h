// The auto-share queue of one server: its entries (newest first, finished ones kept as history),
// the skip map of targets that history scans leave alone, one countdown per pending entry and
// the one publish slot that lets a single publication run at a time. Every change is written to
// the store at once; a restart cancels the countdowns that were running and marks interrupted
// publications failed, so nothing is published twice.
//
// The lock order is: publish slot, then the manager lock; the manager lock is never held across
// a publication, a network call or an event.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autoshare/item.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "publish/env.h"
#include "settings/settings.h"
#include "store/store.h"

namespace velmora::autoshare {

struct Env {
  std::shared_ptr<store::DB> db;  // null: the queue lives in memory only
  // The auto-share settings (normalised again by the manager).
  std::function<settings::AutoShareConfig()> config;
  std::function<bool()> loggedIn;
  std::function<void(const std::string& type, const base::Json& data)> emit;
  // The publishing function of each kind; an empty one fails the entry with "not available".
  std::function<base::Result<base::Json>(const base::Context&, const std::string& runID, int64_t price)> publishWork;
  std::function<base::Result<base::Json>(const base::Context&, const std::string& inspirationID, int64_t price)>
      publishInspiration;
  std::function<base::Result<base::Json>(const base::Context&, const std::string& kind, const std::string& id, int64_t price)>
      publishMine;
  std::function<std::string()> siteBase;
  // Whether the entry's target is published already (a publication that reached the service
  // before the workbench was stopped): its address, nullopt when it is not; an error when that
  // could not be found out. Asked before an interrupted entry is sent again.
  std::function<base::Result<std::optional<std::string>>(const base::Context&, const Item&)> lookupPublished;
  // Asked when the repeat of an interrupted inspiration publication is refused as a duplicate:
  // the address when the card the service holds is the user's own (then recorded as the local
  // card's publication), nullopt when it is not.
  std::function<base::Result<std::optional<std::string>>(const base::Context&, const std::string& cardID,
                                                         const base::Error& refusal, int64_t price)>
      adoptDuplicate;
  // The inspiration library (direct-prompt runs become cards; the scan reads the cards).
  publish::InspirationStore inspirations;
  base::Duration countdown = std::chrono::seconds(30);
  base::Duration stagger = std::chrono::seconds(2);
  // A countdown's publication, including its wait for the slot.
  base::Duration timerLimit = std::chrono::seconds(45);
};

// What publishing one entry gave: a URL, or a skip (permanent ones exclude the target from
// history scans), or an error.
struct Outcome {
  std::string url;
  std::string skipReason;
  bool permanent = false;
  std::optional<base::Error> error;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Env env);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // State (the first call loads the stored queue).
  Snapshot Snap();
  void EmitSnapshot();
  // Closes the queue at shutdown: no more queueing, every countdown dropped.
  void Stop();
  void CancelPendingByKinds(const std::vector<std::string>& kinds);

  // Hooks of the other subsystems.
  void MaybeScheduleRun(const std::string& runID);
  void MaybeScheduleInspiration(bool skip, int64_t price, const base::Json& item);
  void MaybeScheduleMine(const std::string& kind, const std::string& id, const std::string& title,
                         const std::string& imagePath, bool skip, int64_t price);
  void RemoveByTarget(const std::string& targetID);

  // The queue.
  void RecordSkipped(const std::string& reason, Item item);
  // The new entry's id, or empty when nothing was queued.
  std::string Enqueue(base::Duration extraDelay, bool emit, Item item);
  // Publishes one pending entry through the slot; errors only when manual. recheck: the entry's
  // last publication was interrupted, so a duplicate refusal may name its own earlier copy.
  base::Status Execute(const base::Context& ctx, const std::string& id, bool manual, bool recheck = false);

  // History scan.
  std::vector<Item> CollectHistorical(const std::string& kind);
  int ScanHistorical(const std::vector<std::string>& kinds);
  int ScanEnabled();

  // The routes' operations; each answers the snapshot after its change. A retry of an entry
  // interrupted while publishing first asks lookupPublished and, when the target is published
  // already, marks the entry published instead of sending it again; when the repeat is refused
  // as a duplicate of the user's own card (adoptDuplicate), the entry is published as well.
  Snapshot SkipAll();
  base::Result<Snapshot> Skip(const std::string& id);
  base::Result<Snapshot> PublishNow(const base::Context& ctx, const std::string& id, int64_t price);
  base::Result<Snapshot> Retry(const base::Context& ctx, const std::string& id, int64_t price);
  Snapshot ClearHistory();
  Snapshot Delete(const std::string& id);

  bool KindEnabled(const std::string& kind);
  settings::AutoShareConfig Config() const;
  bool LoggedIn() const { return env_.loggedIn && env_.loggedIn(); }

  // Waits until the countdowns and history scans started in the background have ended (after
  // Stop, no new ones start); for tests and shutdown.
  void WaitIdle();

 private:
  // Background countdowns and scans still running; shared with the tasks, which may outlive the
  // manager.
  struct TaskCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();
  void ensureLoadedLocked();
  void persistLocked();
  Snapshot snapshotLocked();
  void send(const Snapshot& s);
  void stopTimerLocked(const std::string& id);
  void startTimerLocked(const std::string& id, base::Duration d);
  Item* findLocked(const std::string& id);
  bool acquireSlot(const base::Context& ctx);
  void releaseSlot();
  Outcome publishTarget(const base::Context& ctx, const Item& item, bool recheck);
  // The inspiration id of a direct-prompt run (made when needed), or a skip reason.
  base::Result<std::pair<std::string, std::string>> ensureInspirationForDirectRun(const std::string& runID);

  Env env_;
  std::mutex mu_;
  bool loaded_ = false;
  bool closed_ = false;
  std::vector<Item> items_;
  // Keys (kind:target) that history scans leave alone: skipped by the user, declined for good,
  // or interrupted while publishing (the service may have it).
  std::map<std::string, bool> userSkipped_;
  std::map<std::string, base::CancelFunc> timers_;

  std::mutex slotMu_;
  std::condition_variable slotCv_;
  bool slotBusy_ = false;
};

// Run checks shared by the hooks and the scan.
struct RunShareMeta {
  bool skip = false;
  int64_t price = 0;
};
RunShareMeta runAutoShareMeta(const store::Run& run);
bool runHasUploadedRefs(const store::Run& run);
// The first image with status "done" and a non-blank path (a pointer into run.Images).
const store::Image* firstFinishedPicture(const store::Run& run);
bool fileExistsNonEmpty(const std::string& path);

// The keys of an inspiration card (as the library lists it) that the hooks and the scan look at.
// Every key is lenient: one that is missing or holds another type reads as empty.
struct ShareCard {
  std::string id, title, imagePath, imageUrl, prompt, promptZh, rawText, source, runId, workId, publishedId;
};
const base::FieldTable<ShareCard>& JsonTable(const ShareCard*);

}  // namespace velmora::autoshare
