// Warm agy sessions: one long-lived agy process per (session key, harness, model) that takes one
// stream-json user line per turn and answers with stream-json events up to the turn's result.
// Turns on one worker run one at a time; a worker that fails is closed, and a failure of an
// already warm worker (it died or its pipes broke) is retried once on a new worker.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "harnesses/harnesses.h"

namespace velmora::harnesses {

// One turn on the warm worker for the key; WarmSession is true when the worker was running.
base::Result<ChatResult> warmAgyTurn(const base::Context& ctx, const std::string& model, const std::string& workDir,
                                     const std::string& prompt, const HarnessStatus& harness, const std::string& sessionKey);

// Closes the workers of a session key (every worker when the key is blank); the number closed.
int CloseWarmSessions(std::string_view sessionKey);
// Workers alive now.
size_t WarmSessionCount();

}  // namespace velmora::harnesses
