// The chat agent over fakes: the small pack, a community snapshot the test fills, a skill store
// in a temporary folder, a generation handler and a studio planner that record their bodies and
// answer what the test scripts, stored runs in a map, recorded events, and the fake provider as
// the one text provider when a test asks for it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "chat/env.h"
#include "chat/tools.h"
#include "chat/turn.h"
#include "settings/settings.h"
#include "skills/manager.h"
#include "support/catalog_fixture.h"
#include "support/fake_provider.h"
#include "support/provider_setting.h"
#include "support/tempdir.h"

namespace velmora::testing {

// Runs the chat code against in-memory fakes. SetUp fills a ChatEnv with callbacks that read and
// write the fixture's own members, so a test scripts an answer by setting a member and checks a
// call by reading one. exec joins that env to a response the caller owns, and call builds on it to
// run a single tool and return result, trace and response together. The settings live outside the
// fixture, so they are cleared before and after each test.
class ChatFixture : public ::testing::Test {
 protected:
  using Json = base::Json;

  void SetUp() override {
    clearAI();
    // A copy, so a test that edits the pack does not write to the object SmallPack returned.
    pack = std::make_shared<resources::Pack>(*SmallPack());
    store = std::make_shared<skills::Manager>(dir.path() / "skills");
    // The callbacks look members up when called, so a test may replace pack or snap after SetUp.
    env.pack = [this] { return pack; };
    env.catalogSnapshot = [this](const base::Context&) { return snap; };
    env.skills = [this] { return store; };
    env.emit = [this](const std::string& type, const Json& data) { events.emplace_back(type, data); };
    env.generate = [this](const base::Context&, const Json& body) -> base::Result<Json> {
      generated.push_back(body);
      // One entry is used up per call, ahead of the scripted answers. An empty string means no
      // error this time: {"", "x"} lets the first call through and fails the second.
      if (!generateErrors.empty()) {
        std::string e = generateErrors.front();
        generateErrors.pop_front();
        if (!e.empty()) return base::Fail(base::Error(e));
      }
      // A scripted answer goes back as it is and stores no run, so getRun will not find one for
      // it.
      if (!generateAnswers.empty()) {
        Json a = generateAnswers.front();
        generateAnswers.pop_front();
        return a;
      }
      // The number counts recorded bodies, failed and scripted calls included: after one failed
      // call the next run is run-2. The answer says queued while the stored run is already done,
      // so a lookup finds it finished at once.
      std::string id = "run-" + std::to_string(generated.size());
      runs[id] = Json{{"id", id}, {"status", "done"}, {"images", Json::array()}};
      return Json{{"run", {{"id", id}, {"status", "queued"}}}, {"images", Json::array()}};
    };
    env.studioChatPlan = [this](const base::Context&, const Json& body) -> base::Result<Json> {
      planned.push_back(body);
      return planAnswer;
    };
    env.getRun = [this](const std::string& id) -> std::optional<Json> {
      auto it = runs.find(id);
      if (it == runs.end()) return std::nullopt;
      return it->second;
    };
    env.pluginStates = [] { return Json::array({Json{{"id", "canvas"}, {"state", "active"}}}); };
    env.listCommunity = [](const std::map<std::string, bool>& enabled) {
      return Json::array({Json{{"id", "p1"}, {"enabled", enabled.count("community:p1") ? enabled.at("community:p1") : false}}});
    };
  }
  void TearDown() override { clearAI(); }

  static void clearAI() {
    (void)settings::Update([](settings::Settings& s) {
      s.providers = std::vector<settings::Provider>{};
      s.harnesses = {};
      s.sceneModels = {};
      s.defaultTextModel = "";
      s.defaultModel = "";
      s.plugins = {};
      return base::Status{};
    });
  }
  void useProvider() {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(UseOnlyProvider(FakeProviderSetting(provider.BaseURL(), "text", {{"chat-1", "text"}})));
  }

  // The context keeps pointers to env and resp, so resp must outlive it.
  chat::ExecContext exec(chat::ChatTurnResponse& resp) {
    chat::ExecContext ec;
    ec.env = &env;
    ec.imageModel = "site:img";
    ec.response = &resp;
    return ec;
  }
  // One tool call in a fresh turn context: the result parsed, the trace.
  struct Called {
    Json result;
    chat::ChatToolTrace trace;
    chat::ChatTurnResponse resp;
  };
  Called call(const std::string& tool, const std::string& args, bool userConfirmed = false, bool direct = false) {
    Called c;
    auto ec = exec(c.resp);
    ec.userConfirmed = userConfirmed;
    ec.directPrompt = direct;
    auto [text, trace] = chat::runTool(ec, base::Context::Background(), tool, args);
    auto parsed = base::ParseJSON(text);
    // Output that is not JSON becomes null here instead of failing the test.
    c.result = parsed ? *parsed : Json();
    c.trace = trace;
    return c;
  }

  static chat::ChatTurnRequest turn(const std::string& text) {
    chat::ChatTurnRequest r;
    r.messages = {{"user", text}};
    return r;
  }

  // Declared before store, so the folder is destroyed after the manager that uses it.
  TempDir dir;
  FakeProvider provider;
  std::shared_ptr<resources::Pack> pack;  // tests change it (then reindex)
  catalog::CommunitySnapshot snap;
  std::shared_ptr<skills::Manager> store;
  chat::ChatEnv env;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Json> generated;
  std::deque<Json> generateAnswers;
  std::deque<std::string> generateErrors;
  std::vector<Json> planned;
  Json planAnswer = Json::object();
  std::map<std::string, Json> runs;
};

}  // namespace velmora::testing
