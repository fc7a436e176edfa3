// The reference specs of a publication: references the service knows (catalogue codes, gallery
// items, its own media) go as identifiers; local pictures are compressed, hashed, matched with
// media the service already holds in one request, and otherwise sent inline.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "publish/env.h"
#include "works/runs.h"

namespace velmora::publish {

// At most 6 specs in input order. refEncoded maps a reference's local path to a ready data URL.
// The one error: a local picture that was read but cannot be prepared ("压缩参考图 … 失败：…").
base::Result<std::vector<base::Json>> preparePublishRefSpecs(const PublishEnv& env, const base::Context& ctx,
                                                             const std::vector<works::RunRefMeta>& refs,
                                                             const std::map<std::string, std::string>& refEncoded);

}  // namespace velmora::publish
