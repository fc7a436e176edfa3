// Warm agy sessions with a fake agy (a shell loop speaking stream-json) and the model probes.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "harnesses/probe.h"
#include "harnesses/warm.h"
#include "support/fake_tools.h"
#include "support/tempdir.h"

namespace velmora::harnesses {
namespace {

using namespace std::chrono_literals;

// Answers every user line with a delta and a result naming the turn number and its own pid.
const char* kLoopAgy = R"(n=0
while IFS= read -r line; do
  n=$((n+1))
  echo '{"event":"step_update","step_update":{"step_type":"agent_response","text_delta":"x"}}'
  echo "{\"event\":\"result\",\"result\":{\"response\":\"answer $n pid $$\"}}"
done
)";

// Builds a harness record that counts as installed and usable, with the script at path as its
// program. The name matters to the tests below, because error messages begin with it.
HarnessStatus agy(const std::string& path) {
  HarnessStatus s;
  s.id = "agy";
  s.name = "Antigravity (agy)";
  s.driver = "agy";
  s.detected = s.enabled = s.available = true;
  s.resolvedPath = path;
  s.timeoutSec = 180;
  return s;
}

// Warm sessions live outside the fixture, so TearDown closes them all. Otherwise leftovers would
// upset the WarmSessionCount checks of the next test. TearDown runs before the members are
// destroyed, so the workers are closed while the directory with their script still exists.
class Warm : public ::testing::Test {
 protected:
  void TearDown() override { CloseWarmSessions(""); }
  base::Context ctx = base::Context::Background();
  testing::TempDir dir;
};

// Returns the text after the last blank, so "answer 2 pid 4711" gives "4711". Without a blank,
// npos + 1 wraps to 0 and the whole text comes back.
std::string pidOf(const std::string& text) { return text.substr(text.rfind(' ') + 1); }

TEST_F(Warm, TurnsReuseTheWorkerPerSessionKey) {
  HarnessStatus h = agy(testing::WriteFakeTool(dir.path(), "agy", kLoopAgy).string());
  auto a1 = warmAgyTurn(ctx, "", "", "问题一", h, "s1");
  ASSERT_TRUE(a1) << a1.error().what();
  // The script counts in a shell variable, so the number restarts at 1 with each new process.
  // Number and pid together show whether a turn reached an existing worker.
  EXPECT_EQ(a1->Text.rfind("answer 1 pid ", 0), 0u) << a1->Text;
  EXPECT_FALSE(a1->WarmSession);
  EXPECT_EQ(a1->Driver, "agy");
  auto a2 = warmAgyTurn(ctx, "", "", "问题二", h, "s1");
  ASSERT_TRUE(a2) << a2.error().what();
  EXPECT_EQ(a2->Text.rfind("answer 2 pid ", 0), 0u) << a2->Text;
  EXPECT_TRUE(a2->WarmSession);
  EXPECT_EQ(pidOf(a1->Text), pidOf(a2->Text));

  // Another session key, or another model, gets a worker of its own.
  auto b = warmAgyTurn(ctx, "", "", "问题", h, "s2");
  auto c = warmAgyTurn(ctx, "m2", "", "问题", h, "s1");
  ASSERT_TRUE(b && c);
  EXPECT_FALSE(b->WarmSession);
  EXPECT_FALSE(c->WarmSession);
  // Three workers are open: s1 and s2 with the default model, and s1 with model m2.
  EXPECT_EQ(WarmSessionCount(), 3u);

  // Closing goes by session key alone, so both s1 workers go, whatever their model. The return
  // value is the number closed.
  EXPECT_EQ(CloseWarmSessions("s1"), 2);
  EXPECT_EQ(WarmSessionCount(), 1u);
  auto again = warmAgyTurn(ctx, "", "", "问题三", h, "s1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->WarmSession);
  EXPECT_EQ(again->Text.rfind("answer 1 ", 0), 0u);
  // The empty key closes everything left, here s2 and the restarted s1.
  EXPECT_EQ(CloseWarmSessions(""), 2);
}

TEST_F(Warm, ConcurrentTurnsOnOneKeyTakeTurns) {
  HarnessStatus h = agy(testing::WriteFakeTool(dir.path(), "agy", kLoopAgy).string());
  // The vector gets its full size before the threads start. Each thread then writes only its own
  // element, and no lock is needed.
  std::vector<std::string> texts(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto r = warmAgyTurn(ctx, "", "", "问题", h, "shared");
      // A failure is stored as text and not asserted inside the thread. It then fails the "answer
      // " check after the join.
      texts[i] = r ? r->Text : "error: " + r.error().what();
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> numbers, pids;
  for (const auto& t : texts) {
    ASSERT_EQ(t.rfind("answer ", 0), 0u) << t;
    // "answer " is 7 characters long, so this takes the turn number. One digit is enough for four
    // turns.
    numbers.insert(t.substr(7, 1));
    pids.insert(pidOf(t));
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"1", "2", "3", "4"}));  // one worker, four turns in a row
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(WarmSessionCount(), 1u);
}

TEST_F(Warm, ADeadWorkerIsReplacedOnce) {
  // Answers one turn, then exits: the next turn finds it gone and starts a new one.
  HarnessStatus h = agy(testing::WriteFakeTool(dir.path(), "agy-once", R"(IFS= read -r line
echo "{\"event\":\"result\",\"result\":{\"response\":\"once $$\"}}"
exit 0
)").string());
  auto a1 = warmAgyTurn(ctx, "", "", "一", h, "k");
  ASSERT_TRUE(a1) << a1.error().what();
  // The script exits just after it answers. The pause gives it time to be gone, so the second turn
  // meets a dead worker and not one that is still ending.
  std::this_thread::sleep_for(100ms);
  auto a2 = warmAgyTurn(ctx, "", "", "二", h, "k");
  ASSERT_TRUE(a2) << a2.error().what();
  EXPECT_FALSE(a2->WarmSession);
  EXPECT_NE(pidOf(a1->Text), pidOf(a2->Text));
}

TEST_F(Warm, WorkerDyingMidTurnIsRetriedOnceThenFails) {
  // Never answers: reads the line and exits with a message on stderr.
  HarnessStatus h = agy(testing::WriteFakeTool(dir.path(), "agy-dies", R"(IFS= read -r line
echo "boom $$" >&2
exit 3
)").string());
  auto r = warmAgyTurn(ctx, "", "", "一", h, "k");
  ASSERT_FALSE(r);
  // Only the start is compared, because the script adds its pid to the message. What it wrote to
  // stderr becomes the reason in the error.
  EXPECT_EQ(r.error().what().rfind("Antigravity (agy) 执行失败：boom ", 0), 0u) << r.error().what();
  EXPECT_EQ(WarmSessionCount(), 0u);
}

TEST_F(Warm, ToolErrorsTimeoutsAndCancellationCloseTheWorker) {
  // This script keeps looping after it reports the error, so a session count of 0 means that the
  // session was closed and not that the worker ended by itself.
  HarnessStatus err = agy(testing::WriteFakeTool(dir.path(), "agy-err", R"(while IFS= read -r line; do
  echo '{"event":"result","result":{"status":"ERROR","error":"quota exceeded"}}'
done
)").string());
  auto r = warmAgyTurn(ctx, "", "", "一", err, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Antigravity (agy) 返回错误：quota exceeded");
  EXPECT_EQ(WarmSessionCount(), 0u);

  HarnessStatus silent = agy(testing::WriteFakeTool(dir.path(), "agy-silent", "while IFS= read -r line; do :; done\n").string());
  silent.timeoutSec = 30;
  // The context's 300 ms deadline ends the turn, yet the message speaks of 30 seconds: that number
  // is taken from timeoutSec and is not measured.
  auto [tctx, cancel] = base::WithTimeout(ctx, 300ms);
  r = warmAgyTurn(tctx, "", "", "一", silent, "k");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "Antigravity (agy) 响应超时（已等待 30 秒），可在「设置 → 本地 Harness」中调大超时或换其他引擎");
  EXPECT_EQ(WarmSessionCount(), 0u);

  auto [cctx, stop] = base::WithCancel(ctx);
  // The init-capture is needed because stop is a structured binding, which lambdas cannot capture
  // directly before C++20. The delay lets the turn start before it is cancelled.
  std::thread t([stop = stop] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  r = warmAgyTurn(cctx, "", "", "一", silent, "k");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCancelled));
}

TEST_F(Warm, ChatHandsAgyTurnsWithASessionKeyToTheWarmWorker) {
  HarnessStatus h = agy(testing::WriteFakeTool(dir.path(), "agy", kLoopAgy).string());
  ChatRequest req;
  req.Harness = h;
  req.Messages = {Message{"user", "你好"}};
  // The blanks are there on purpose: closing "chat-1" below finds the session, so Chat trims the
  // key before using it.
  req.SessionKey = " chat-1 ";
  auto a = Chat(ctx, req);
  auto b = Chat(ctx, req);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->WarmSession);
  EXPECT_TRUE(b->WarmSession);
  EXPECT_EQ(CloseWarmSessions("chat-1"), 1);
}

TEST(ModelProbe, ConfiguredModelLineAndListings) {
  // The first key that is exactly model wins: the comment and model_provider are passed over,
  // indentation is allowed, and the later 'b' is ignored.
  EXPECT_EQ(configuredModelLine("# x\nmodel_provider = \"a\"\n  model = \"gpt-5-codex\"\nmodel = 'b'\n"), "gpt-5-codex");
  EXPECT_EQ(configuredModelLine("model='o3'"), "o3");
  EXPECT_EQ(configuredModelLine("model = gpt\nmodel = \"\"\n"), "");
  // Five lines give two models: the heading, the empty line and the repeated entry drop out.
  auto m = parseModelLines("\x1b[1mModels\x1b[0m available:\nanthropic/claude-sonnet-4\n\nopenai/gpt-5\nopenai/gpt-5\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "anthropic/claude-sonnet-4");
}

TEST(ModelProbe, CodexConfigIsProbedAndCached) {
  testing::TempDir dir;
  dir.Write("codex-home/config.toml", "model = \"my-codex-model\"\n");
  HarnessStatus s;
  s.id = "codex";
  s.driver = "codex";
  s.resolvedPath = (dir.path() / "bin-codex").string();
  s.configDir = (dir.path() / "codex-home").string();
  auto list = ModelsFor(base::Context::Background(), s, false);
  EXPECT_EQ(list.source, "probe");
  ASSERT_FALSE(list.models.empty());
  EXPECT_EQ(list.models[0].id, "my-codex-model");
  // Discovery's view (CachedOrPresetModels) now serves the probed list too.
  EXPECT_EQ(CachedOrPresetModels(s)[0].id, "my-codex-model");

  // A harness without a probe keeps its preset list.
  HarnessStatus claude;
  claude.id = "claude";
  claude.driver = "claude";
  claude.resolvedPath = "/nowhere/claude";
  auto pl = ModelsFor(base::Context::Background(), claude, true);
  EXPECT_EQ(pl.source, "preset");
  EXPECT_EQ(pl.models, PresetModels("claude"));
}

}  // namespace
}  // namespace velmora::harnesses
