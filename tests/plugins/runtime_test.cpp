// The module life cycle: wanted state, in-use lock, requirements, failures and configuration.
#include <gtest/gtest.h>

#include <stdexcept>

#include "plugins/runtime.h"

namespace velmora::plugins {
namespace {

// requires_ has a trailing underscore because requires is a C++20 keyword. apply and inUse stay
// unset, so a plain module needs neither a start function nor a usage count.
Manifest mod(std::string id, std::vector<std::string> provides = {}, std::vector<std::string> requires_ = {}) {
  Manifest m;
  m.id = id;
  m.name = id + " name";
  m.provides = std::move(provides);
  m.requires_ = std::move(requires_);
  return m;
}

// Joins state and reason as "state:reason", or gives the state alone when there is no reason, so a
// whole runtime can be compared in one check.
std::map<std::string, std::string> stateMap(const Runtime& rt) {
  std::map<std::string, std::string> out;
  for (const auto& s : rt.States()) out[s.id] = s.state + (s.reason.empty() ? "" : ":" + s.reason);
  return out;
}

TEST(Modules, WantedStateFollowsSettingsAndInUseLocksOn) {
  Runtime rt("/nonexistent");
  // The lambda below captures this count by reference, so changing it later changes what the next
  // Reconcile sees.
  int64_t canvases = 1;
  Manifest canvas = mod("canvas", {"canvas"});
  canvas.name = "参数与自由画布";
  canvas.inUse = [&]() -> base::Result<int64_t> { return canvases; };
  rt.Register(canvas);
  Manifest article = mod("article", {"article"});
  article.inUse = []() -> base::Result<int64_t> { return base::Fail("disk"); };
  rt.Register(article);
  // Registering only records the modules; no state exists until the first Reconcile.
  EXPECT_TRUE(rt.States().empty());

  rt.Reconcile({{"canvas", false}, {"article", false}}, {});
  auto st = rt.States();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].id, "canvas");
  // The settings ask for off, but one item is in use, so the module runs, counts as enabled and is
  // locked.
  EXPECT_EQ(st[0].state, "active");
  EXPECT_TRUE(st[0].enabled);
  EXPECT_EQ(st[0].inUse, 1);
  EXPECT_TRUE(st[0].locked);
  // A store error counts as one item in use.
  EXPECT_EQ(st[1].inUse, 1);
  EXPECT_TRUE(st[1].locked);
  auto no = rt.CanDisable("canvas");
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message(), "参数与自由画布 正在使用中（1 项数据），不能关闭");
  EXPECT_TRUE(rt.CanDisable("unknown"));

  canvases = 0;
  // With the count at 0 the same setting now takes effect. article is missing from this map, which
  // means wanted.
  rt.Reconcile({{"canvas", false}}, {});
  EXPECT_FALSE(rt.Active("canvas"));
  EXPECT_EQ(rt.States()[0].state, "off");
  EXPECT_FALSE(rt.States()[0].enabled);
  EXPECT_TRUE(rt.CanDisable("canvas"));
  rt.Reconcile({}, {});  // no entry: wanted
  EXPECT_TRUE(rt.Active("canvas"));
}

TEST(Modules, RequirementsFailuresAndServices) {
  Runtime rt("/nonexistent");
  // Registered before the module that provides its service, yet both must be active after a single
  // Reconcile: the order of registration does not decide the start.
  rt.Register(mod("late-user", {}, {"late"}));
  rt.Register(mod("late-provider", {"late"}));
  rt.Register(mod("orphan", {}, {"x", "nobody", "core"}));
  Manifest v2 = mod("v2");
  v2.api = "2";
  rt.Register(v2);
  Manifest boom = mod("boom", {"boomsvc"});
  // Provides a service and then throws. The exception must end as this module's failed state with
  // its text as the reason, without stopping the others.
  boom.apply = [](Ctx& c) -> base::Status {
    c.Provide("half", true);
    throw std::runtime_error("bad state");
  };
  rt.Register(boom);
  int disposed = 0;
  Manifest svc = mod("svc");
  svc.apply = [&](Ctx& c) -> base::Status {
    c.Provide("thing", 7);
    c.OnDispose([&] { disposed++; });
    // A throwing dispose callback must be swallowed and must not keep the other one from running;
    // disposed has to reach exactly 1.
    c.OnDispose([] { throw std::runtime_error("ignored"); });
    return base::Ok();
  };
  rt.Register(svc);
  Manifest user = mod("thing-user", {}, {"thing"});
  rt.Register(user);

  rt.Reconcile({}, {});
  EXPECT_EQ(stateMap(rt), (std::map<std::string, std::string>{
                              {"late-user", "active"},
                              {"late-provider", "active"},
                              {"orphan", "pending:等待服务 nobody"},
                              {"v2", "failed:需要宿主 API 2"},
                              {"boom", "failed:启动时崩溃：bad state"},
                              {"svc", "active"},
                              {"thing-user", "active"},
                          }));

  // Switching the provider off leaves its user running; the withdrawn service is gone, so a
  // later start of a module needing it waits.
  rt.Reconcile({{"svc", false}, {"v2", false}}, {});
  // Dispose ran once, when svc was switched off, and not during the first Reconcile.
  EXPECT_EQ(disposed, 1);
  EXPECT_TRUE(rt.Active("thing-user"));
  EXPECT_FALSE(rt.Active("svc"));
  rt.Reconcile({{"svc", true}, {"v2", true}}, {});
  EXPECT_TRUE(rt.Active("svc"));
  EXPECT_EQ(stateMap(rt)["v2"], "failed:需要宿主 API 2");  // never retried
  EXPECT_EQ(stateMap(rt)["boom"], "failed:启动时崩溃：bad state");
}

TEST(Modules, ConfigIsDefaultsOverlaidAndValidatedBySchema) {
  Runtime rt("/nonexistent");
  Manifest m = mod("cfg");
  Setting n;
  n.key = "n";
  n.title = "数量";
  n.type = "int";
  n.min = 1;
  n.max = 9;
  n.defaultValue = 3;
  Setting b;
  b.key = "b";
  b.title = "开关";
  b.type = "bool";
  b.defaultValue = false;
  Setting e;
  e.key = "e";
  e.title = "模式";
  e.type = "enum";
  e.enumValues = {"a", "b"};
  e.defaultValue = "a";
  Setting s;
  s.key = "s";
  s.title = "名称";
  s.type = "string";
  s.defaultValue = "";
  // No default is set, so this setting appears as null in the resulting config.
  Setting any;
  any.key = "any";
  any.title = "任意";
  any.type = "json";
  m.settings = {n, b, e, s, any};
  rt.Register(m);

  // n is overlaid, the missing keys take their defaults and the undeclared key stray is dropped.
  rt.Reconcile({}, {{"cfg", Json{{"n", 5}, {"stray", 1}}}});
  EXPECT_EQ(rt.States()[0].config, (Json{{"n", 5}, {"b", false}, {"e", "a"}, {"s", ""}, {"any", nullptr}}));
  // A stored value that is not an object is ignored as a whole, so n returns to its default of 3.
  rt.Reconcile({}, {{"cfg", Json("not an object")}});
  EXPECT_EQ(rt.States()[0].config["n"], 3);

  struct Case {
    Json cfg;
    std::string err;  // empty: accepted
  };
  // 3.0 passes because its value is whole, while 3.5, text and true do not count as integers. With
  // a range of 1 to 9, the nearest values outside it, 0 and 10, are refused. The json setting
  // takes an array as it is.
  std::vector<Case> cases = {
      {Json::parse(R"({"n": 3.0})"), ""},
      {Json{{"n", 3.5}}, "数量 需要整数"},
      {Json{{"n", "3"}}, "数量 需要整数"},
      {Json{{"n", true}}, "数量 需要整数"},
      {Json{{"n", 0}}, "数量 超出范围"},
      {Json{{"n", 10}}, "数量 超出范围"},
      {Json{{"b", 1}}, "开关 需要开关值"},
      {Json{{"e", "c"}}, "模式 取值无效"},
      {Json{{"e", 1}}, "模式 取值无效"},
      {Json{{"s", 2}}, "名称 需要文字"},
      {Json{{"any", Json::array({1})}, {"s", "x"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = rt.ValidateConfig("cfg", c.cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.cfg.dump();
    } else {
      ASSERT_FALSE(r) << c.cfg.dump();
      EXPECT_EQ(r.error().message(), c.err) << c.cfg.dump();
    }
  }
  // Validation returns only the known keys that were passed in. It fills in no defaults, unlike
  // the config shown in States.
  auto kept = rt.ValidateConfig("cfg", Json{{"n", 4}, {"stray", true}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (Json{{"n", 4}}));
  auto none = rt.ValidateConfig("ghost", Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "没有插件 ghost");
}

// Only the caret form may carry a minor part: ^1.3 passes and 1.2 does not. ^10 must not slip
// through as a text that merely begins with ^1.
TEST(Modules, APIRanges) {
  for (const char* ok : {"^1", "1", "*", "^1.3", "^1."}) EXPECT_TRUE(APICompatible(ok)) << ok;
  for (const char* bad : {"2", "^2", "1.2", "~1", "", "^10"}) EXPECT_FALSE(APICompatible(bad)) << bad;
}

// The second registration ends the whole process, so it has to run inside EXPECT_DEATH, which
// executes it in a child process and matches its stderr.
TEST(ModulesDeathTest, DuplicateRegistrationStops) {
  Runtime rt("/nonexistent");
  rt.Register(mod("twice"));
  EXPECT_DEATH(rt.Register(mod("twice")), "plugin registered twice: twice");
}

}  // namespace
}  // namespace velmora::plugins
