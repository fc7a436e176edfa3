/*
 * Maps the updater's records to their JSON keys, one static table per type, for the shared codec
 * to read and write. The tables nest: a persisted state holds a cached release, which holds
 * assets, so a key changed in one also changes the JSON of the records around it. Keys in the
 * persisted state must stay stable, or values in an existing state file are no longer found.
 */
#include "updater/records.h"

namespace velmora::updater {

using base::Field;
using base::FieldTable;

// An empty mirrors list is left out, while size is written even when it is 0.
const FieldTable<Asset>& JsonTable(const Asset*) {
  static const FieldTable<Asset> t("updater.Asset", {
      Field("name", &Asset::name),
      Field("browser_download_url", &Asset::browser_download_url),
      Field("mirrors", &Asset::mirrors).OmitEmpty(),
      Field("size", &Asset::size).WholeFloat(),
  });
  return t;
}

// feed is listed although the updater sets it itself, so that it survives in the release cached by
// PersistedState.
const FieldTable<Release>& JsonTable(const Release*) {
  static const FieldTable<Release> t("updater.Release", {
      Field("tag_name", &Release::tag_name),
      Field("name", &Release::name),
      Field("body", &Release::body),
      Field("published_at", &Release::published_at),
      Field("assets", &Release::assets),
      Field("feed", &Release::feed),
      Field("rolloutPercent", &Release::rolloutPercent).OmitEmpty().WholeFloat(),
      Field("spreadHours", &Release::spreadHours).OmitEmpty(),
  });
  return t;
}

// The first eight fields are written even when false, 0 or empty; the rest vanish when empty.
// After ApplyResources, for example, resourceFiles is 0 and its key is missing, so a reader must
// take a missing key as the default.
const FieldTable<Status>& JsonTable(const Status*) {
  static const FieldTable<Status> t("updater.Status", {
      Field("current", &Status::current),
      Field("latest", &Status::latest),
      Field("notes", &Status::notes),
      Field("available", &Status::available),
      Field("checking", &Status::checking),
      Field("downloading", &Status::downloading),
      Field("progress", &Status::progress),
      Field("ready", &Status::ready),
      Field("error", &Status::error).OmitEmpty(),
      Field("checkedAt", &Status::checkedAt).OmitEmpty(),
      Field("assetName", &Status::assetName).OmitEmpty(),
      Field("autoMode", &Status::autoMode).OmitEmpty(),
      Field("autoApplyOnQuit", &Status::autoApplyOnQuit).OmitEmpty(),
      Field("stagedVersion", &Status::stagedVersion).OmitEmpty(),
      Field("autoDeferredUntil", &Status::autoDeferredUntil).OmitEmpty(),
      Field("applyFailed", &Status::applyFailed).OmitEmpty(),
      Field("resourceLocal", &Status::resourceLocal).OmitEmpty(),
      Field("resourceNew", &Status::resourceNew).OmitEmpty(),
      Field("resourceFiles", &Status::resourceFiles).OmitEmpty(),
      Field("resourceBytes", &Status::resourceBytes).OmitEmpty(),
  });
  return t;
}

// Each key may be missing, so the member defaults must stay meaningful: no autoFailCount reads as
// 0.
const FieldTable<PersistedState>& JsonTable(const PersistedState*) {
  static const FieldTable<PersistedState> t("updater.persistedState", {
      Field("lastCheckAt", &PersistedState::lastCheckAt).OmitEmpty(),
      Field("etag", &PersistedState::etag).OmitEmpty(),
      Field("etagFeed", &PersistedState::etagFeed).OmitEmpty(),
      Field("cachedRelease", &PersistedState::cachedRelease).OmitEmpty(),
      Field("stagedVersion", &PersistedState::stagedVersion).OmitEmpty(),
      Field("stagedAsset", &PersistedState::stagedAsset).OmitEmpty(),
      Field("stagedPath", &PersistedState::stagedPath).OmitEmpty(),
      Field("stagedSha256", &PersistedState::stagedSha256).OmitEmpty(),
      Field("autoFailVersion", &PersistedState::autoFailVersion).OmitEmpty(),
      Field("autoFailCount", &PersistedState::autoFailCount).OmitEmpty(),
      Field("nextRetryAt", &PersistedState::nextRetryAt).OmitEmpty(),
      Field("applyFailedVersion", &PersistedState::applyFailedVersion).OmitEmpty(),
  });
  return t;
}

}  // namespace velmora::updater
