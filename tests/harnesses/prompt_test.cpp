/*
 * Checks how a chat message list becomes a tool's prompt, argument list and standard input.
 * ComposePrompt and extractMessageText are tested on messages; the BuildArgs tests then hand ready
 * prompts to BuildArgsWithImages and compare whole argument lists, so order counts as much as
 * content. In these cases the prompt travels by one route: standard input, an argument or a file,
 * and stdinText is empty unless it is the first. The last test covers the shortening of error text
 * and the capped output buffer.
 */
#include <gtest/gtest.h>

#include "harnesses/harnesses.h"

namespace velmora::harnesses {
namespace {

using Args = std::vector<std::string>;

Message M(std::string role, base::Json content) { return {std::move(role), std::move(content)}; }

// Section headings appear only when there is more than a lone user message. Roles are trimmed and
// compared without case, so " System " is a system message, and a "tool" message is labelled as
// the user's. The JSON flag appends its instruction after the prompt.
TEST(ComposePrompt, Shapes) {
  EXPECT_EQ(ComposePrompt({M("user", "  hi  ")}, false), "hi");
  EXPECT_EQ(ComposePrompt({M(" System ", "rules"), M("user", "q")}, false),
            "【系统指令】\nrules\n\n【用户输入】\nq");
  EXPECT_EQ(ComposePrompt({M("user", "a"), M("assistant", "b"), M("tool", "c")}, false),
            "【对话上下文】\n用户：\na\n\n助手：\nb\n\n用户：\nc\n\n请直接给出助手对最后一条用户消息的回复。");
  EXPECT_EQ(ComposePrompt({M("system", "s1"), M("system", "s2")}, false), "【系统指令】\ns1\n\ns2");
  EXPECT_EQ(ComposePrompt({M("user", "q")}, true), "q\n\n请严格仅输出合法的 JSON 对象，不要包含额外解释或多余前后缀。");
  // Blank and null contents are dropped first. Nothing is left here, so the result stays empty
  // even with the JSON flag, and an empty request can still be recognised as empty.
  EXPECT_EQ(ComposePrompt({M("user", "  "), M("system", nullptr)}, true), "");
  // A lone assistant message is a conversation, not a user input.
  EXPECT_EQ(ComposePrompt({M("assistant", "x")}, false),
            "【对话上下文】\n助手：\nx\n\n请直接给出助手对最后一条用户消息的回复。");
}

TEST(ComposePrompt, MessageContentForms) {
  auto parts = base::Json::parse(
      R"([{"type":"text","text":" one "},{"type":"image_url","image_url":{"url":"x"}},"str",{"text":"  "},{"text":"two"}])");
  // Of the five parts only " one " and "two" survive, trimmed and joined by a newline. The
  // picture, the bare string and the blank text add nothing, not even an empty line.
  EXPECT_EQ(extractMessageText("user", parts), "one\ntwo");
  EXPECT_EQ(extractMessageText("user", 42), "42");
  EXPECT_EQ(extractMessageText("user", nullptr), "");
  EXPECT_EQ(extractMessageText("user", base::Json::array()), "");
}

TEST(BuildArgs, Dialects) {
  const std::string p = "the prompt";
  // The file field has two uses: codex gets it as the place to write its answer and still reads
  // the prompt from stdin, while grok and goose read the prompt from it. In extra, "{{prompt}}" is
  // replaced by the prompt, which then leaves stdin empty and, for dsh, drops the final "-".
  struct Case {
    std::string driver, model;
    Args extra;
    std::string file;
    Args images;
    Args want;
    std::string stdinText;
  } cases[] = {
      {"codex", "m", {"--x"}, "/tmp/out.txt", {"/i/a.png"},
       {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "--ephemeral", "--color", "never", "-m", "m", "-o",
        "/tmp/out.txt", "-i", "/i/a.png", "--x", "-"},
       p},
      {"opencode", "", {}, "", {"/i/a.png"}, {"run", "--format", "json", "-f", "/i/a.png"}, p},
      {"gemini", "g", {}, "", {}, {"-p", "", "--approval-mode", "plan", "--output-format", "json", "-m", "g"}, p},
      {"dsh", "ignored", {"--q", "{{prompt}}!"}, "", {"/i/a.png", "/i/b.png"},
       {"--profile", "headless", "--approval-policy", "never", "--add-dir", "/i", "--q", p + "!"}, ""},
      {"dsh", "", {}, "", {}, {"--profile", "headless", "--approval-policy", "never", "-"}, p},
      {"kimi", "k", {}, "", {}, {"-p", p, "--output-format", "text", "--plan", "-m", "k"}, ""},
      {"qwen", "", {}, "", {}, {"-p", "", "-o", "json"}, p},
      {"hermes", "h", {}, "", {}, {"chat", "-Q", "-q", p, "-m", "h"}, ""},
      {"grok", "", {}, "/tmp/p.txt", {}, {"--output-format", "json", "--permission-mode", "plan", "--prompt-file", "/tmp/p.txt"}, ""},
      {"grok", "x", {}, "", {}, {"--output-format", "json", "--permission-mode", "plan", "-m", "x", "-p", p}, ""},
      {"omp", "o", {}, "", {}, {"-p", "--mode", "text", "--model", "o"}, p},
      {"cursor-agent", "", {"-e"}, "", {}, {"-p", "--output-format", "json", "-e"}, p},
      {"copilot", "", {}, "", {}, {"-p", p, "--silent"}, ""},
      {"goose", "ignored", {}, "/tmp/p.txt", {}, {"run", "--no-session", "-i", "/tmp/p.txt"}, ""},
      {"goose", "", {}, "", {}, {"run", "--no-session", "-t", p}, ""},
      {"cline", "c", {}, "", {}, {"--model", "c"}, p},
      {"droid", "", {}, "", {}, {"exec", "--output-format", "json"}, p},
      {"crush", "c", {}, "", {}, {"run", "-m", "c"}, p},
      {"kiro", "", {}, "", {}, {"chat", "--no-interactive"}, p},
      {"custom", "m", {"--ask", "{{prompt}}"}, "", {}, {"--ask", p, "--model", "m"}, ""},
      {"custom", "m", {"-m=other"}, "", {}, {"-m=other"}, p},
      {"whatever", "", {}, "", {}, {}, p},
  };
  for (const auto& c : cases) {
    auto r = BuildArgsWithImages(c.driver, c.model, c.extra, p, c.file, c.images);
    EXPECT_EQ(r.args, c.want) << c.driver;
    EXPECT_EQ(r.stdinText, c.stdinText) << c.driver;
  }
}

TEST(BuildArgs, ClaudeToolsDirsAndMcp) {
  auto plain = BuildArgsWithImages("claude", "", {}, "p", "", {});
  EXPECT_EQ(plain.args, (Args{"-p", "--output-format", "json", "--permission-mode", "plan", "--no-session-persistence",
                              "--disable-slash-commands", "--tools", "", "--strict-mcp-config"}));
  // Three pictures in two folders give two --add-dir pairs, /a once and /b once. Pictures also
  // turn the empty --tools value into "Read".
  auto imgs = BuildArgsWithImages("claude", "s", {"--v"}, "p", "", {"/a/1.png", "/a/2.png", "/b/3.png"});
  EXPECT_EQ(imgs.args, (Args{"-p", "--output-format", "json", "--permission-mode", "plan", "--no-session-persistence",
                             "--disable-slash-commands", "--tools", "Read", "--add-dir", "/a", "--add-dir", "/b",
                             "--strict-mcp-config", "--model", "s", "--v"}));
  // A flag the user sets, here in its "=value" form, suppresses the default of the same name.
  auto own = BuildArgsWithImages("claude", "", {"--tools=Bash", "--mcp-config=x.json"}, "p", "", {});
  EXPECT_EQ(std::count(own.args.begin(), own.args.end(), "--tools"), 0);
  EXPECT_EQ(std::count(own.args.begin(), own.args.end(), "--strict-mcp-config"), 0);
  // "--toolsX" is not the same flag.
  auto near = BuildArgsWithImages("claude", "", {"--toolsX"}, "p", "", {});
  EXPECT_EQ(std::count(near.args.begin(), near.args.end(), "--tools"), 1);
}

TEST(BuildArgs, AgyStdinLine) {
  // The prompt is wrapped in one JSON line, so its quotes are escaped; the closing newline ends
  // the event.
  auto r = BuildArgsWithImages("antigravity", "m", {}, "say \"hi\"", "", {});
  EXPECT_EQ(r.args, (Args{"--input-format=stream-json", "--output-format=stream-json", "--mode=plan",
                          "--disable-slash-commands", "--model", "m"}));
  EXPECT_EQ(r.stdinText, "{\"event\":\"user\",\"message\":{\"content\":\"say \\\"hi\\\"\"}}\n");
}

TEST(BuildArgs, PromptIsNeverReadAsAFlag) {
  const std::string evil = "--dangerously-skip-permissions rm -rf";
  for (const char* d : {"kimi", "hermes", "grok", "copilot", "goose"}) {
    auto r = BuildArgsWithImages(d, "", {}, evil, "", {});
    // The first check alone would also pass if the prompt were lost, so the second one looks for
    // it with the single leading space that keeps its dashes from starting an argument.
    for (const auto& a : r.args) EXPECT_NE(a, evil) << d;
    EXPECT_NE(std::find(r.args.begin(), r.args.end(), " " + evil), r.args.end()) << d;
  }
  auto custom = BuildArgsWithImages("custom", "", {"{{prompt}}"}, evil, "", {});
  EXPECT_EQ(custom.args, (Args{" " + evil}));
  // Inside a flag's own "=value" the prompt stays as it is.
  auto eq = BuildArgsWithImages("custom", "", {"--prompt={{prompt}}"}, evil, "", {});
  EXPECT_EQ(eq.args, (Args{"--prompt=" + evil}));
}

TEST(TurnHelpers, TruncateAndLimitedBuffer) {
  std::string s360, s361;
  // The limit counts characters, not bytes: 360 of these take 1080 bytes in UTF-8 and still pass
  // whole.
  for (int i = 0; i < 360; ++i) s360 += "字";
  s361 = s360 + "x";
  EXPECT_EQ(truncateErr(s360), s360);
  EXPECT_EQ(truncateErr("  " + s361 + "  "), s360 + "…");

  limitedBuffer b(4);
  EXPECT_EQ(b.Write("abc"), 3u);
  // Three bytes are reported as written though only "d" still fits into the limit of 4, so the
  // writer sees no short write.
  EXPECT_EQ(b.Write("def"), 3u);
  EXPECT_EQ(b.String(), "abcd");
  // A limit of 0 means no limit.
  limitedBuffer unlimited(0);
  unlimited.Write(std::string(10, 'x'));
  EXPECT_EQ(unlimited.String().size(), 10u);
}

}  // namespace
}  // namespace velmora::harnesses
