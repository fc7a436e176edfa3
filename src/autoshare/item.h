// The auto-share queue entry, the snapshot every auto-share answer and event carries, and the
// small rules shared by the queue, its hooks and the scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "settings/settings.h"

namespace velmora::autoshare {

// One queue entry; finished entries stay as the feature's history.
struct Item {
  std::string ID;
  std::string Kind;        // work, inspiration, style, layout
  std::string TargetID;    // run id or document id
  std::string TargetType;  // "run" for an inspiration entry made from a direct-prompt run
  std::string Title;
  std::string Thumb;       // a local path or an http(s) address
  int64_t Price = 0;
  std::string Status;      // pending, publishing, published, failed, skipped, canceled
  std::string Reason;
  std::string URL;
  bool Historical = false;
  bool UserSkipped = false;  // excluded from history scans
  // The last publication ended without an answer (the process ended, or the wait ran out after
  // the request went out): the service may have it, so scans leave the target to the user.
  bool Interrupted = false;
  int64_t CreatedAt = 0;     // Unix milliseconds
  int64_t ScheduledAt = 0;   // end of the countdown; 0 when none runs
  int64_t PublishedAt = 0;

  bool Active() const { return Status == "pending" || Status == "publishing"; }
  std::string Key() const { return Kind + ":" + TargetID; }
};
const base::FieldTable<Item>& JsonTable(const Item*);

struct Snapshot {
  settings::AutoShareConfig Config;
  bool LoggedIn = false;
  int64_t PendingCount = 0;  // pending and publishing
  int64_t FailedCount = 0;
  int64_t ServerNow = 0;
  std::vector<Item> Items;
};
const base::FieldTable<Snapshot>& JsonTable(const Snapshot*);

inline constexpr size_t kMaxItems = 80;
inline constexpr size_t kMinFinishedKept = 20;

// Keeps every active entry (first) and of the others the newest max(20, 80 − active).
std::vector<Item> CapItems(std::vector<Item> items);

// The stored form of a thumbnail: a "/files/local?path=…" address becomes its plain path.
std::string localThumbURL(std::string_view text);

// Whether price passes the kind's rule (works 1/2/3/5/10/20, inspirations 1–20, own 1–500),
// and the message that refuses it.
bool PriceAllowed(std::string_view kind, int64_t price);
std::string PriceMessage(std::string_view kind);
// The category of a kind in the settings (nullptr for another text).
const settings::AutoShareCategory* CategoryOf(const settings::AutoShareConfig& c, std::string_view kind);

// A publication error as the entry's reason: fixed texts for a sign-in and a price above the
// creator level, else the message cut to 120 characters.
std::string compactAutoShareError(const base::Error& err);
// The skip reason of a service 409 (a duplicate); found false for any other error.
std::pair<std::string, bool> duplicateAutoShareSkipReason(const base::Error& err);
// Whether a failed publication may still have reached the service: no answer came (the wait ran
// out or was cut, or the connection broke after it was made). An answer of the service, a
// missing sign-in, a host that could not be reached and local errors are plain failures.
bool mayHaveReachedService(const base::Error& err);

int64_t NowMillis();

}  // namespace velmora::autoshare
