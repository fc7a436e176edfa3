// One chat turn against the fake provider answering at once: the first step asks for six tool
// calls (three resource searches and three picture submissions to an in-memory generation
// handler), the second answers with text. The target: the agent's own overhead per tool call
// under 2 ms.
//
//   ChatTurn/6calls       the whole turn (two model calls over loopback included)
//   ModelStep/roundtrip   one model call with the same tools and a similar message list, alone
//   SystemPrompt/build    the system prompt with the catalogue of a 300-style pack
//   ToolRunner/6calls     the six tool calls through the runner alone
// The agent's own time per tool call is (ChatTurn − 2 × ModelStep) / 6; ToolRunner and
// SystemPrompt show where it goes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "../common/pack.h"
#include "base/json.h"
#include "chat/prompt.h"
#include "chat/tools.h"
#include "chat/turn.h"
#include "providers/client.h"
#include "settings/settings.h"
#include "skills/manager.h"
#include "support/fake_provider.h"

namespace {

using namespace velmora;
using base::Json;
using Clock = std::chrono::steady_clock;

const std::vector<std::pair<std::string, std::string>>& sixCalls() {
  static const std::vector<std::pair<std::string, std::string>> calls = {
      {"search_resources", R"({"kind":"styles","query":"手绘 温暖","limit":10})"},
      {"search_resources", R"({"kind":"layouts","query":"版式 3"})"},
      {"search_resources", R"({"kind":"colors","query":"颜色"})"},
      {"generate_images", R"({"title":"周末","items":[{"theme":"咖啡店","style":"FA-120","layout":"SB-101","color":"C-12"}]})"},
      {"generate_images", R"({"items":[{"theme":"书店","style":"FA-121"},{"theme":"花店","style":"FA-122"}]})"},
      {"generate_images", R"({"mode":"poster","items":[{"theme":"音乐节","text":"夏日"}]})"},
  };
  return calls;
}

struct Fixture {
  testing::FakeProvider fake;
  chat::ChatEnv env;
  resources::PackPtr pack = bench::SyntheticPack();
  settings::Provider provider;

  Fixture() {
    env.pack = [this] { return pack; };
    env.catalogSnapshot = [](const base::Context&) { return catalog::CommunitySnapshot{}; };
    env.generate = [](const base::Context&, const Json& body) -> base::Result<Json> {
      return Json{{"run", {{"id", "run-1"}, {"status", "queued"}, {"items", body["items"].size()}}}};
    };
    provider.id = "bench";
    provider.name = "bench";
    provider.kind = "openai";
    provider.purpose = "text";
    provider.baseUrl = fake.BaseURL();
    provider.enabled = true;
    settings::Model m;
    m.id = "chat-1";
    m.kind = "text";
    provider.models = {m};
    (void)settings::Update([this](settings::Settings& s) {
      s.providers = std::vector<settings::Provider>{provider};
      return base::Status{};
    });
  }
};

Fixture& fixture() {
  static Fixture* f = [] {
    const char* dir = std::getenv("VELMORA_BENCH_DIR");
    setenv("VELMORA_HOME", dir ? dir : "/tmp/velmora-chatbench", 1);
    setenv("VELMORA_SECRETS", "memory", 1);
    return new Fixture();
  }();
  return *f;
}

chat::ChatTurnRequest benchTurn() {
  chat::ChatTurnRequest r;
  r.sessionId = "bench";
  for (int i = 0; i < 8; ++i) r.messages.push_back({i % 2 ? "assistant" : "user", "第 " + std::to_string(i) + " 条消息"});
  r.messages.push_back({"user", "帮我画几张周末小店的插画"});
  return r;
}

void ChatTurn(benchmark::State& state) {
  Fixture& f = fixture();
  auto req = benchTurn();
  for (auto _ : state) {
    f.fake.QueueChat(testing::FakeProvider::ChatToolCalls(sixCalls()));
    f.fake.QueueChat(testing::FakeProvider::ChatText("好的，已经安排。"));
    auto out = chat::chatTurn(f.env, base::Context::Background(), req);
    if (!out || out->toolCalls.size() != 6) state.SkipWithError("turn failed");
    benchmark::DoNotOptimize(out);
  }
}

void ModelStep(benchmark::State& state) {
  Fixture& f = fixture();
  std::string system = chat::buildChatSystemPrompt(f.pack.get(), {}, "", false, {});
  std::vector<providers::ChatMessage> msgs{providers::ChatMessage::Text("system", system)};
  for (int i = 0; i < 9; ++i) msgs.push_back(providers::ChatMessage::Text(i % 2 ? "assistant" : "user", "第 " + std::to_string(i) + " 条消息"));
  auto tools = chat::chatAgentToolDefs(false);
  f.fake.SetDefaultChat(testing::FakeProvider::ChatToolCalls(sixCalls()));
  for (auto _ : state) {
    auto r = providers::ChatWithToolsCached(base::Context::Background(), "chat-1", msgs, "velmora-chat:bench", f.provider, tools);
    if (!r) state.SkipWithError("model call failed");
    benchmark::DoNotOptimize(r);
  }
}

void SystemPrompt(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(chat::buildChatSystemPrompt(f.pack.get(), {}, "", false, {}));
}

void ToolRunner(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    chat::ChatTurnResponse resp;
    chat::ExecContext ec;
    ec.env = &f.env;
    ec.imageModel = "site:img";
    ec.response = &resp;
    for (const auto& [name, args] : sixCalls()) benchmark::DoNotOptimize(chat::runTool(ec, base::Context::Background(), name, args));
  }
}

BENCHMARK(ChatTurn)->Name("ChatTurn/6calls")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ModelStep)->Name("ModelStep/roundtrip")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(SystemPrompt)->Name("SystemPrompt/build")->Unit(benchmark::kMicrosecond);
BENCHMARK(ToolRunner)->Name("ToolRunner/6calls")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
