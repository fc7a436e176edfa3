// One pass of the resource task: what it calls for each setting and sign-in state.
#include "mine/loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::mine {
namespace {

using base::Json;

// The expected lists fix the order as well as the calls. A pass without the service does nothing.
// With automatic sync off, a first pass still scans but leaves catalog and sync alone. Signed out,
// the catalog is refreshed, yet neither sync nor scan runs. Signed in, the scan comes last, after
// the event, and only on the first pass.
TEST(ResourcePass, CallsWhatTheStateAllows) {
  struct Case {
    const char* name;
    bool ready, autoSync, signedIn, first;
    std::vector<std::string> calls;
  } cases[] = {
      {"no service", false, true, true, true, {}},
      {"automatic sync off, first pass", true, false, true, true, {"scan"}},
      {"signed out", true, true, false, true, {"refresh", "emit"}},
      {"signed in, first pass", true, true, true, true, {"refresh", "sync", "emit", "scan"}},
      {"signed in, later pass", true, true, true, false, {"refresh", "sync", "emit"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    Json event;
    LoopEnv env;
    env.ready = [&] { return c.ready; };
    env.autoSync = [&] { return c.autoSync; };
    env.signedIn = [&] { return c.signedIn; };
    env.refreshCatalog = [&](const base::Context&) {
      calls.push_back("refresh");
      // Two changed styles are reason enough for an event, which is why the signed-out case emits
      // without a sync.
      return Json{{"styles", 2}, {"layouts", 0}, {"hidden", 0}};
    };
    env.sync = [&](const base::Context& ctx) -> base::Result<Json> {
      calls.push_back("sync");
      EXPECT_TRUE(ctx.Deadline().has_value()) << "the sync shares the pass's deadline";
      return Json{{"pulled", 3}};
    };
    env.firstScan = [&] { calls.push_back("scan"); };
    env.emit = [&](const std::string& type, const Json& data) {
      calls.push_back("emit");
      EXPECT_EQ(type, "resources_changed");
      event = data;
    };
    ResourcePass(base::Context::Background(), env, c.first);
    EXPECT_EQ(calls, c.calls) << c.name;
    // The event stays null when emit was not called. When it was, minePulled carries the 3 from
    // the sync, or 0 when no sync ran.
    if (!event.is_null()) {
      EXPECT_EQ(event["minePulled"], c.signedIn ? 3 : 0) << c.name;
    }
  }
}

// Both sources of change report zero here: the catalog counts and the number of pulled documents.
// An event would only make listeners reload the same data.
TEST(ResourcePass, StaysQuietWhenNothingChanged) {
  int emitted = 0;
  LoopEnv env;
  env.autoSync = [] { return true; };
  env.signedIn = [] { return true; };
  env.refreshCatalog = [](const base::Context&) { return Json{{"styles", 0}, {"layouts", 0}, {"hidden", 0}}; };
  env.sync = [](const base::Context&) -> base::Result<Json> { return Json{{"pulled", 0}}; };
  env.emit = [&](const std::string&, const Json&) { ++emitted; };
  ResourcePass(base::Context::Background(), env, false);
  EXPECT_EQ(emitted, 0);
}

}  // namespace
}  // namespace velmora::mine
