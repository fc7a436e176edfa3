// The resource task of the server: a few seconds after start, then every ten minutes, the
// community catalogue is refreshed and, for a signed-in user with automatic sync on, the own
// resources are synchronised, both under one deadline; the first pass then runs the auto-share
// scan. What it calls comes in through LoopEnv.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmora::mine {

struct LoopEnv {
  base::Duration delay = std::chrono::seconds(5);
  base::Duration period = std::chrono::minutes(10);
  base::Duration deadline = std::chrono::seconds(20);  // shared by the refresh and the sync
  std::function<bool()> ready;          // the web service is configured at all
  std::function<bool()> autoSync;       // the setting autoSyncResources
  std::function<bool()> signedIn;
  // Refreshes the community catalogue: {"styles": n, "layouts": n, "hidden": n}.
  std::function<base::Json(const base::Context&)> refreshCatalog;
  std::function<base::Result<base::Json>(const base::Context&)> sync;
  std::function<void()> firstScan;      // the auto-share scan after the first pass
  std::function<void(const std::string& type, const base::Json& data)> emit;
};

// Runs passes until ctx ends.
void RunResourceLoop(const base::Context& ctx, const LoopEnv& env);
// One pass; sends "resources_changed" when the catalogue has items or the sync pulled any.
void ResourcePass(const base::Context& ctx, const LoopEnv& env, bool first);

}  // namespace velmora::mine
