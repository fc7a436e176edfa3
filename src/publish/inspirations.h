// Publishing an inspiration card to the community inspiration library, and pushing later edits
// of published cards. A card from a run made with the skill's recipe is a work, not a card; a
// run becomes at most one of the two. The cards themselves come from the inspiration library
// through PublishEnv::inspirations.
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

namespace velmora::publish {

struct InspirationPublishOptions {
  std::string title, prompt, notes;
  int64_t price = 0;
  std::vector<std::string> tags;
  std::string sourceUrl;
  std::string encoded;
  std::map<std::string, std::string> refEncoded;
  std::vector<std::string> images;
};
const base::FieldTable<InspirationPublishOptions>& JsonTable(const InspirationPublishOptions*);

// The service's reply plus item (the saved card) and fullUrl; on a published card the update
// answer {ok, id, url, fullUrl, item, alreadyPublished, cloudSynced[, cloudSyncError]}.
base::Result<base::Json> publishInspirationInternal(const PublishEnv& env, const base::Context& ctx, const std::string& id,
                                                    const InspirationPublishOptions& opts);
// Pushes a published card's text to the service: (false, no error) when there is nothing to push.
base::Result<bool> syncPublishedInspirationOnline(const PublishEnv& env, const base::Context& ctx, const base::Json& item);
// After a repeat of a publication that may have reached the service already (the workbench
// stopped before the answer was recorded), the service refuses the repeat as a duplicate and
// names the card it holds (`conflictTarget`). When that card is the signed-in user's own (its
// detail says `isMine`, or its author is the account's username), the local card (cardID) is
// recorded as published with that card's id and address, and the address is answered; nullopt
// when err is no such refusal or the card is somebody else's.
base::Result<std::optional<std::string>> adoptOwnPublishedInspiration(const PublishEnv& env, const base::Context& ctx,
                                                                       const std::string& cardID, const base::Error& err,
                                                                       int64_t price);
// Pushes every published card (or those of ids): {ok, total, synced, failed, errors}.
base::Result<base::Json> syncPublishedInspirations(const PublishEnv& env, const base::Context& ctx,
                                                   const std::optional<std::vector<std::string>>& ids);

}  // namespace velmora::publish
