// Turns against fake tools: shell scripts on PATH that stand in for the agent tools, run through
// the real spawn, pipes and kill paths.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness_env.h"
#include "harnesses/harnesses.h"
#include "harnesses/warm.h"

namespace velmora::harnesses {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HarnessEnv;

// Each test installs a shell script under a tool's name, runs a turn through Chat and then reads
// what the script left in the out folder. Standard output is taken up by the answer, so these
// files are how a script reports what it was given.
class Turn : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = env_.Dir("bin");
    out_ = env_.Dir("out");
    // The fake tools' folder comes first so that they win over real installs; the system folders
    // are needed for cat, sleep, head and the like inside the scripts.
    env_.SetPath({bin_, "/usr/bin", "/bin"});
    env_.Set("FAKE_OUT", out_);
  }

  // Installs a fake tool under the built-in name and returns its discovered status.
  HarnessStatus Install(const std::string& id, const std::string& body, std::vector<Config> cfgs = {}) {
    // The cursor entry is found under another executable name than its id.
    env_.Tool("bin", id == "cursor" ? "cursor-agent" : id, body);
    // The scan has to be renewed between writing the script and Find, so that the status reflects
    // the file just installed. Tests call Install repeatedly to swap the script.
    Rescan();
    auto [s, ok] = Find(cfgs, id);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(s.available) << id;
    return s;
  }
  // The closing newline is kept, so callers that use the content as a path remove it first.
  std::string Out(const std::string& name) const { return testing::ReadAll(fs::path(out_) / name); }

  static ChatRequest Ask(const HarnessStatus& s, const std::string& text) {
    ChatRequest r;
    r.Harness = s;
    r.Messages = {{"user", text}};
    return r;
  }

  HarnessEnv env_;
  std::string bin_, out_;
};

// Records what the tool was given: arguments one per line, stdin, working folder, colour variables.
const char* kRecord =
    "printf '%s\\n' \"$@\" > \"$FAKE_OUT/args\"\n"
    "cat > \"$FAKE_OUT/stdin\"\n"
    "pwd > \"$FAKE_OUT/pwd\"\n"
    "echo \"$NO_COLOR $FORCE_COLOR $CLICOLOR $PYTHONIOENCODING\" > \"$FAKE_OUT/env\"\n";

TEST_F(Turn, JsonObjectToolGetsPromptOnStdinAndRunsInATemporaryFolder) {
  auto s = Install("claude", std::string(kRecord) + "echo '{\"type\":\"result\",\"result\":\"  你好  \"}'\n");
  auto r = Chat(base::Context::Background(), Ask(s, "问题"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Text, "你好");
  EXPECT_EQ(r->HarnessID, "claude");
  EXPECT_EQ(r->Driver, "claude");
  EXPECT_FALSE(r->WarmSession);
  EXPECT_EQ(Out("stdin"), "问题");
  // The tool runs with colours switched off and UTF-8 output asked for, in the order of the
  // variables in kRecord.
  EXPECT_EQ(Out("env"), "1 0 0 utf-8\n");
  EXPECT_NE(Out("args").find("-p\n--output-format\njson\n--permission-mode\nplan\n"), std::string::npos);
  std::string pwd = Out("pwd");
  // With the newline left on, the path would name nothing, and the check below that the folder is
  // gone would pass without proving it.
  pwd.pop_back();
  EXPECT_NE(pwd.find("velmora-harness-"), std::string::npos);
  EXPECT_FALSE(fs::exists(pwd)) << "temporary working folder left behind";
}

TEST_F(Turn, JsonLinesStreamAndConfiguredModelAndFolder) {
  std::string work = env_.Dir("work");
  Config c;
  c.id = "agy";
  c.model = "m1";
  c.workDir = work;
  // The script sends a partial text and then a complete result; the answer must be the result
  // alone, not the two joined.
  auto s = Install("agy", std::string(kRecord) +
                              "echo '{\"event\":\"step_update\",\"step_update\":{\"step_type\":\"agent_response\","
                              "\"text_delta\":\"部分\"}}'\n"
                              "echo '{\"event\":\"result\",\"result\":{\"status\":\"ok\",\"response\":\"完整回答\"}}'\n",
                   {c});
  auto req = Ask(s, "hi");
  req.SessionKey = "   ";  // blank: no warm hand-off
  auto r = Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Text, "完整回答");
  // The request names no model, so the configured one is used and reported. The warm request below
  // sets "m2", which takes precedence.
  EXPECT_EQ(r->Model, "m1");
  EXPECT_EQ(Out("stdin"), "{\"event\":\"user\",\"message\":{\"content\":\"hi\"}}\n");
  EXPECT_EQ(Out("pwd"), fs::canonical(work).string() + "\n");

  // With a session key the turn goes to a warm worker: one process that reads a user line per
  // turn and answers each with its own result, so the second turn finds the worker running.
  auto warm = Install("agy",
                      "while IFS= read -r line; do\n"
                      "  echo '{\"event\":\"result\",\"result\":{\"status\":\"ok\",\"response\":\"温热回答\"}}'\n"
                      "done\n",
                      {c});
  auto wreq = Ask(warm, "hi");
  wreq.SessionKey = "conv-1";
  wreq.Model = "m2";
  auto w = Chat(base::Context::Background(), wreq);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->Text, "温热回答");
  EXPECT_EQ(w->Model, "m2");
  // The first turn has to start the worker, so it is not reported as warm; the second one finds it
  // running.
  EXPECT_FALSE(w->WarmSession);
  auto again = Chat(base::Context::Background(), wreq);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->WarmSession);
  // One closed session for two turns shows that both used the same worker. It also ends the
  // script, which otherwise keeps waiting for its next line.
  EXPECT_EQ(CloseWarmSessions("conv-1"), 1);
}

TEST_F(Turn, PlainTextToolWithPromptArgument) {
  auto s = Install("kimi", std::string(kRecord) + "printf '\\033[32mplain\\033[0m answer\\n'\n");
  auto r = Chat(base::Context::Background(), Ask(s, "-rf looks like a flag"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The colour codes around the first word and the final newline are removed from the answer.
  EXPECT_EQ(r->Text, "plain answer");
  // The prompt begins with a dash, so it is passed with a space in front and the tool takes it as
  // the value of -p.
  EXPECT_EQ(Out("args"), "-p\n -rf looks like a flag\n--output-format\ntext\n--plan\n");
  EXPECT_EQ(Out("stdin"), "");  // no standard input at all
}

TEST_F(Turn, StderrOnlyAndFailures) {
  std::string long_err(400, 'e');
  auto s = Install("qwen", "echo '" + long_err + "' >&2\n");
  auto r = Chat(base::Context::Background(), Ask(s, "q"));
  ASSERT_FALSE(r.has_value());
  // The tool exits with 0 but wrote only to stderr. Here the text is cut to 360 characters,
  // whereas a failed exit, first in the table below, reports all 400.
  EXPECT_EQ(r.error().message(), "Qwen Code 未返回正文：" + std::string(360, 'e') + "…");

  // For a failed exit the message comes from stderr, else from stdout, else from the exit status,
  // and a JSON error object is reduced to its message. An exit of 0 can still be an error, through
  // is_error or through no output at all.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo '" + long_err + "' >&2; exit 2\n", "Qwen Code 执行失败：" + long_err},  // whole stderr
      {"echo 'only stdout'; exit 3\n", "Qwen Code 执行失败：only stdout"},
      {"exit 4\n", "Qwen Code 执行失败：exit status 4"},
      {"echo '{\"error\":{\"message\":\"quota\"}}'; exit 1\n", "Qwen Code 执行失败：quota"},
      {"echo '{\"is_error\":true,\"result\":\"bad key\"}'\n", "Qwen Code 返回错误：bad key"},
      {"true\n", "Qwen Code 返回内容为空"},
  };
  for (const auto& c : cases) {
    auto st = Install("qwen", c.body);
    auto res = Chat(base::Context::Background(), Ask(st, "q"));
    ASSERT_FALSE(res.has_value()) << c.body;
    EXPECT_EQ(res.error().message(), c.want) << c.body;
  }
}

TEST_F(Turn, TimeoutKillsToolAndGrandchildWithinGrace) {
  // The script starts a second process in the background, so killing only the direct child would
  // leave that one running. Both ids are written before the long sleep, so they are on disk when
  // the deadline strikes.
  auto s = Install("gemini",
                   "sleep 30 & echo $! > \"$FAKE_OUT/grandchild\"\n"
                   "echo $$ > \"$FAKE_OUT/child\"\n"
                   "echo started\n"
                   "sleep 30\n");
  // The effective time limit is at least 15 s; the caller's own deadline cuts the turn shorter.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 700ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = Chat(ctx, Ask(s, "q"));
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_FALSE(r.has_value());
  // The message names the tool's effective limit of 180 seconds, not the 700 ms of the caller's
  // deadline that ended the turn.
  EXPECT_EQ(r.error().message(),
            "Gemini CLI 响应超时（已等待 180 秒），可在「设置 → 本地 Harness」中调大超时或换其他引擎");
  EXPECT_LT(took, 700ms + 2500ms);  // the kill grace is 0.5 s; the rest is slack for a loaded machine
  pid_t child = testing::ReadPidFile(fs::path(out_) / "child");
  pid_t grand = testing::ReadPidFile(fs::path(out_) / "grandchild");
  ASSERT_GT(child, 0);
  ASSERT_GT(grand, 0);
  // Both processes must be gone by the time Chat has returned, not merely signalled.
  EXPECT_TRUE(testing::ProcessGone(child));
  EXPECT_TRUE(testing::ProcessGone(grand));
}

TEST_F(Turn, CallerCancellationReturnsTheCancellation) {
  auto s = Install("crush", "sleep 30\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Chat blocks this thread, so the cancellation has to come from another. The function is copied
  // into the lambda under its own name because cancel is a structured binding.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = Chat(ctx, Ask(s, "q"));
  // The join stands before the assertions: a failing ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the program.
  t.join();
  ASSERT_FALSE(r.has_value());
  // A cancelled turn keeps its own error kind and is not reported as a timeout or a failed tool.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCancelled));
}

TEST_F(Turn, FiveMebibytesRunToTheEndButOnlyFourAreParsed) {
  auto s = Install("crush",
                   "cat > /dev/null\n"
                   "head -c 5242880 /dev/zero | tr '\\000' 'a'\n"
                   "echo TAIL\n"
                   "echo finished > \"$FAKE_OUT/done\"\n");
  auto r = Chat(base::Context::Background(), Ask(s, "q"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The script writes 5242880 letters, of which the first 4194304 are kept. The remainder must
  // still be read and discarded, or the tool would block on a full pipe and not reach the line
  // that writes "done".
  EXPECT_EQ(r->Text.size(), 4u << 20);
  EXPECT_EQ(r->Text.find("TAIL"), std::string::npos);
  EXPECT_EQ(Out("done"), "finished\n");
}

TEST_F(Turn, CodexAnswerFileWinsOverAFailedExit) {
  // kRecord runs first because the loop shifts the arguments away. The script then writes its
  // answer to the path after -o and exits with 1; the text in the file counts, and neither the
  // exit status, the progress line nor the warning replaces it.
  auto s = Install("codex",
                   std::string(kRecord) +
                       "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then printf '\\033[1m 文件里的回答 \\n' > \"$2\"; "
                       "echo \"$2\" > \"$FAKE_OUT/file\"; fi; shift; done\n"
                       "echo 'some progress'; echo 'warning' >&2; exit 1\n");
  auto r = Chat(base::Context::Background(), Ask(s, "q"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Text, "文件里的回答");
  std::string file = Out("file");
  file.pop_back();
  EXPECT_NE(file.find("velmora-codex-out-"), std::string::npos);
  EXPECT_FALSE(fs::exists(file)) << "answer file left behind";
  EXPECT_EQ(Out("stdin"), "q");
}

TEST_F(Turn, ReferencePicturesAndPromptFile) {
  std::string pics = env_.Dir("pics");
  std::ofstream(pics + "/a.png") << "png";
  std::ofstream(pics + "/b.png") << "png";
  auto s = Install("claude", std::string(kRecord) + "echo '{\"result\":\"ok\"}'\n");
  auto req = Ask(s, "看图");
  // Only the two existing files remain: the first path is trimmed, while the empty entry, the
  // folder and the missing file are skipped without failing the turn.
  req.Images = {" " + pics + "/a.png ", "", pics, pics + "/missing.png", pics + "/b.png"};
  auto r = Chat(base::Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The kept paths are listed ahead of the question, so the tool learns from the prompt itself
  // which files to open.
  EXPECT_EQ(Out("stdin"), "请先读取并仔细观察以下本地参考图文件，再严格按要求作答：\n- " + pics + "/a.png\n- " + pics +
                              "/b.png\n\n看图");
  std::string args = Out("args");
  // Both pictures lie in the same folder, so it is passed once.
  EXPECT_NE(args.find("--tools\nRead\n--add-dir\n" + pics + "\n--strict-mcp-config\n"), std::string::npos) << args;

  // grok and goose read the prompt from a file that is gone after the turn.
  auto g = Install("goose",
                   "while [ $# -gt 0 ]; do if [ \"$1\" = -i ]; then cat \"$2\" > \"$FAKE_OUT/prompt\"; "
                   "echo \"$2\" > \"$FAKE_OUT/pfile\"; fi; shift; done\necho done\n");
  auto gr = Chat(base::Context::Background(), Ask(g, "from file"));
  ASSERT_TRUE(gr.has_value()) << gr.error().message();
  EXPECT_EQ(Out("prompt"), "from file");
  std::string pfile = Out("pfile");
  pfile.pop_back();
  EXPECT_NE(pfile.find("velmora-prompt-"), std::string::npos);
  EXPECT_FALSE(fs::exists(pfile));
}

TEST_F(Turn, RefusedBeforeAnythingRuns) {
  // No droid is installed yet, but a built-in id is still found; only its status says that it is
  // missing.
  auto [missing, ok] = Find({}, "droid");
  ASSERT_TRUE(ok);
  auto r = Chat(base::Context::Background(), Ask(missing, "q"));
  EXPECT_EQ(r.error().message(), "未在本机检测到 Factory Droid，请先安装或在「设置 → 本地 Harness」中指定可执行路径");

  Config off;
  off.id = "droid";
  off.enabled = false;
  // The script leaves a mark if it is ever started. From here on the tool exists, so the next
  // refusal can only come from the configuration that turns it off.
  env_.Tool("bin", "droid", "touch \"$FAKE_OUT/ran\"\n");
  Rescan();
  auto [disabled, ok2] = Find({off}, "droid");
  ASSERT_TRUE(ok2);
  auto d = Chat(base::Context::Background(), Ask(disabled, "q"));
  EXPECT_EQ(d.error().message(), "Factory Droid 当前未启用，请在「设置 → 本地 Harness」中开启");

  // This status is installed and enabled, so the turn gets as far as the check of the message
  // text, where blanks count as empty.
  auto [on, ok3] = Find({}, "droid");
  ChatRequest empty;
  empty.Harness = on;
  empty.Messages = {{"user", "   "}};
  EXPECT_EQ(Chat(base::Context::Background(), empty).error().message(), "消息内容不能为空");
  // Checked last, so that it covers both refusals made after the script was installed.
  EXPECT_FALSE(fs::exists(fs::path(out_) / "ran"));
}

TEST_F(Turn, CustomHarnessWithPromptPlaceholder) {
  std::string tool = env_.Tool("bin", "mycli", std::string(kRecord) + "echo custom says hi\n");
  Config c;
  c.id = "mine";
  // A bare name is looked up on PATH, which the detection source below shows in addition to the
  // manual setting.
  c.command = "mycli";
  c.model = "m";
  c.extraArgs = {"--ask", "{{prompt}}"};
  // This test writes its tool without Install, so it has to renew the scan itself.
  Rescan();
  auto [s, ok] = Find({c}, "mine");
  ASSERT_TRUE(ok && s.available);
  EXPECT_EQ(s.detectionSource, "手动配置 (PATH)");
  auto r = Chat(base::Context::Background(), Ask(s, "你好"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Text, "custom says hi");
  // The placeholder takes the prompt, so nothing is sent on stdin. For a custom tool the model
  // follows the user's own arguments.
  EXPECT_EQ(Out("args"), "--ask\n你好\n--model\nm\n");
  EXPECT_EQ(Out("stdin"), "");
}

}  // namespace
}  // namespace velmora::harnesses
