// The updater's records: a release as the feeds answer it, the status shown to the front end
// (and sent as the "update" event), and the state file that outlives the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"

namespace velmora::updater {

// One downloadable file of a release.
struct Asset {
  std::string name;
  std::string browser_download_url;  // the main address
  std::vector<std::string> mirrors;  // further addresses of the same file
  int64_t size = 0;                  // bytes; 0 when unknown
};

// A feed's answer (the field names follow the common release JSON).
struct Release {
  std::string tag_name;  // required; with or without a leading "v"
  std::string name;
  std::string body;
  std::string published_at;  // RFC 3339
  std::vector<Asset> assets;
  std::string feed;  // the feed that answered (set here, not by the feed)
  int64_t rolloutPercent = 0;
  std::optional<double> spreadHours;  // absent and 0 differ
};

struct Status {
  std::string current;
  std::string latest;
  std::string notes;
  bool available = false;
  bool checking = false;
  bool downloading = false;
  int64_t progress = 0;
  bool ready = false;
  std::string error;
  std::string checkedAt;
  std::string assetName;
  std::string autoMode;
  bool autoApplyOnQuit = false;
  std::string stagedVersion;
  std::string autoDeferredUntil;
  bool applyFailed = false;
  std::string resourceLocal;
  std::string resourceNew;
  int64_t resourceFiles = 0;
  int64_t resourceBytes = 0;
};

// state.json in the update folder; every key is left out when empty.
struct PersistedState {
  std::string lastCheckAt;
  std::string etag;
  std::string etagFeed;
  std::optional<Release> cachedRelease;
  std::string stagedVersion;
  std::string stagedAsset;
  std::string stagedPath;
  std::string stagedSha256;
  std::string autoFailVersion;
  int64_t autoFailCount = 0;
  std::string nextRetryAt;
  std::string applyFailedVersion;
};

const base::FieldTable<Asset>& JsonTable(const Asset*);
const base::FieldTable<Release>& JsonTable(const Release*);
const base::FieldTable<Status>& JsonTable(const Status*);
const base::FieldTable<PersistedState>& JsonTable(const PersistedState*);

}  // namespace velmora::updater
