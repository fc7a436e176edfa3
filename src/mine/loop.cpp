/*
 * Runs the passes one after another on the calling thread, so they never overlap and the period
 * counts from the end of one pass to the start of the next.
 */
#include "mine/loop.h"

namespace velmora::mine {

namespace {
// A missing or non-integer field reads as 0, so an odd reply counts as no change.
int64_t count(const base::Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
}  // namespace

void RunResourceLoop(const base::Context& ctx, const LoopEnv& env) {
  if (!base::Sleep(ctx, env.delay)) return;
  ResourcePass(ctx, env, true);
  while (base::Sleep(ctx, env.period)) ResourcePass(ctx, env, false);
}

void ResourcePass(const base::Context& ctx, const LoopEnv& env, bool first) {
  if (env.ready && !env.ready()) return;
  bool signedIn = env.signedIn && env.signedIn();
  if (env.autoSync && env.autoSync()) {
    auto [pctx, cancel] = base::WithTimeout(ctx, env.deadline);
    base::Json cat = env.refreshCatalog ? env.refreshCatalog(pctx) : base::Json::object();
    int64_t pulled = 0;
    if (signedIn && env.sync) {
      if (auto res = env.sync(pctx)) pulled = count(*res, "pulled");
    }
    cancel();
    int64_t styles = count(cat, "styles"), layouts = count(cat, "layouts"), hidden = count(cat, "hidden");
    // Hidden items alone also trigger the event, although their number is not sent.
    if ((styles || layouts || hidden || pulled) && env.emit) {
      env.emit("resources_changed", base::Json{{"communityStyles", styles}, {"communityLayouts", layouts}, {"minePulled", pulled}});
    }
  }
  // Runs outside the deadline, and also when automatic sync is off.
  if (first && signedIn && env.firstScan) env.firstScan();
}

}  // namespace velmora::mine
