// Publishing a finished run as a community work, and finding again a work that the service
// already made from a run (site-made runs are checked on every read, at most every 10 minutes
// once finished).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "publish/env.h"
#include "store/store.h"

namespace velmora::publish {

struct WorkPublishOptions {
  std::string title;
  std::string notes;
  int64_t price = 0;
  std::vector<std::string> imageIds;
  std::map<std::string, std::string> encoded;     // image id -> ready data URL
  std::map<std::string, std::string> refEncoded;  // reference path -> ready data URL
};
const base::FieldTable<WorkPublishOptions>& JsonTable(const WorkPublishOptions*);

// {ok, workId, url, price}; for a run that is already a work {ok, workId, url, deduped,
// alreadyPublished} without asking the service.
base::Result<base::Json> publishWorkInternal(const PublishEnv& env, const base::Context& ctx, const std::string& runID,
                                             const WorkPublishOptions& opts);
// Fills the run's publication fields (in place and in the store) when the service already
// holds a work for one of its generations. Never fails; spends at most 2.5 seconds asking.
void reconcileSitePublishedWork(const PublishEnv& env, const base::Context& ctx, store::Run& run);

// Whether the run is a work already, for a publication that may have reached the service before
// the workbench was stopped: the run's own record, else the service asked by the run's
// generations (as reconcileSitePublishedWork) and by the request id every publication of the run
// carries. A work found on the service is recorded on the run. The work's address, nullopt when
// there is none; an error only when the service could not be asked.
base::Result<std::optional<std::string>> lookupPublishedWork(const PublishEnv& env, const base::Context& ctx,
                                                             const std::string& runID);

// The service ids of a run: its remote run id, then each image's task id and request id.
std::vector<std::string> collectRunSiteRefs(const store::Run& run);
// The public part of the run's recipe: at most 2 styles, the layout, ratio, colours, tones and
// up to 4 remote ids of the user's synced own styles and layouts.
base::Json publishRecipe(store::DB* db, const store::Run& run);
// The request text shown with the work: the request (or title, fallback, default), the extra
// text, then the public style and layout names.
std::string buildPublishRequestText(const store::Run& run, std::string_view fallback, std::string_view extra);

}  // namespace velmora::publish
