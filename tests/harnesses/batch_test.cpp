/*
 * Checks how a Windows batch script is started through cmd.exe with its arguments passed on
 * literally. Quoting is tested first for single arguments, then as part of a whole start
 * description, which configureBatchCommand rewrites in place. That call either fills the raw
 * command line, path and arguments, leaves a non-batch program alone, or sets a pending error.
 * Expectations are plain strings, so the tests start no program.
 */
#include "harnesses/batch.h"

#include <gtest/gtest.h>

namespace velmora::harnesses {
namespace {

// quoteBatchArg appends to a buffer; starting from an empty one leaves just the quoted argument.
std::string Q(std::string_view arg) {
  std::string b;
  quoteBatchArg(b, arg);
  return b;
}

// Inside quotes a quote is doubled, and backslashes before a quote or at the end are doubled too:
// a\"b gives "a\\""b". A percent sign gets %cd:~,% after it, which cmd expands to nothing, so the
// sign cannot open a variable name.
TEST(BatchQuote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"--json", "--json"},
      {"C:/x/y.txt", "C:/x/y.txt"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""},
      {"\"word\"", "\"\"\"word\"\"\""},
      {"a\\\"b", "\"a\\\\\"\"b\""},
      {"50%", "\"50%%cd:~,%\""},
      {"--model=x", "\"--model=x\""},
      {"a,b", "\"a,b\""},
      {"x&y|z", "\"x&y|z\""},
      {"中文", "中文"},              // characters above U+00FF never force quoting
      {"a\xc2\x85" "b", "\"a\xc2\x85" "b\""},  // U+0085, a C1 control
      {"a\xff", "a\xef\xbf\xbd"},    // invalid byte: written as U+FFFD, no quoting
  };
  for (const auto& c : cases) EXPECT_EQ(Q(c.in), c.want) << c.in;
}

TEST(BatchCommand, RewritesBatchFilesOnly) {
  StartDescription d{"C:\\npm\\codex.cmd", {"codex", "exec", "--json", "a b"}, "", std::nullopt};
  configureBatchCommand(d, "C:\\Windows\\System32\\cmd.exe");
  ASSERT_FALSE(d.pendingErr);
  // With /s cmd removes only the outermost pair of quotes after /c, so those around the script
  // path and "a b" survive. /e:ON keeps the substring syntax used for percent signs working, and
  // /v:OFF keeps exclamation marks literal.
  EXPECT_EQ(d.rawCmdLine,
            "\"C:\\Windows\\System32\\cmd.exe\" /d /e:ON /v:OFF /s /c \"\"C:\\npm\\codex.cmd\" exec --json \"a b\"\"");
  EXPECT_EQ(d.path, "C:\\Windows\\System32\\cmd.exe");
  // The script path takes the place of the first argument, "codex". The others stay unquoted here,
  // since only rawCmdLine carries the escaping.
  std::vector<std::string> want = {"C:\\Windows\\System32\\cmd.exe", "/d", "/e:ON", "/v:OFF", "/s", "/c",
                                   "C:\\npm\\codex.cmd", "exec", "--json", "a b"};
  EXPECT_EQ(d.args, want);

  for (std::string p : {"C:\\t\\x.CMD", "C:\\t\\x.Bat"}) {
    StartDescription b{p, {"x"}, "", std::nullopt};
    configureBatchCommand(b, "cmd.exe");
    EXPECT_FALSE(b.rawCmdLine.empty()) << p;
  }
  // Only the ending of the last path part counts, so a folder named t.cmd does not make x a batch
  // file.
  for (std::string p : {"C:\\t\\x.exe", "C:\\t\\x.ps1", "C:\\t\\x", "C:\\t.cmd\\x"}) {
    StartDescription o{p, {"x", "a b"}, "", std::nullopt};
    configureBatchCommand(o, "cmd.exe");
    EXPECT_TRUE(o.rawCmdLine.empty()) << p;
    EXPECT_EQ(o.path, p);
  }
  // A path with a percent sign or blank is kept verbatim between its quotes.
  StartDescription pct{"C:\\my tools\\50%\\t.cmd", {"t"}, "", std::nullopt};
  configureBatchCommand(pct, "cmd.exe");
  EXPECT_EQ(pct.rawCmdLine, "\"cmd.exe\" /d /e:ON /v:OFF /s /c \"\"C:\\my tools\\50%\\t.cmd\"\"");
}

TEST(BatchCommand, RefusesWhatCannotBeMadeSafe) {
  StartDescription lf{"C:\\t\\x.cmd", {"x", "a\nb"}, "", std::nullopt};
  configureBatchCommand(lf, "cmd.exe");
  EXPECT_EQ(lf.pendingErr.value_or(""), kBatchRefusal);
  // The explicit length 3 keeps the zero byte; a plain literal would end at "a".
  StartDescription nul{"C:\\t\\x.cmd", {"x", std::string("a\0b", 3)}, "", std::nullopt};
  configureBatchCommand(nul, "cmd.exe");
  EXPECT_EQ(nul.pendingErr.value_or(""), kBatchRefusal);
  // A quote in the script path would close the quotes around it, so it is refused like a line
  // break or zero byte in an argument.
  StartDescription q{"C:\\t\\x\".cmd", {"x"}, "", std::nullopt};
  configureBatchCommand(q, "cmd.exe");
  EXPECT_EQ(q.pendingErr.value_or(""), kBatchRefusal);
  // An earlier pending error is kept and nothing else changes.
  StartDescription pending{"C:\\t\\x.cmd", {"x"}, "", std::string("earlier")};
  configureBatchCommand(pending, "cmd.exe");
  EXPECT_EQ(*pending.pendingErr, "earlier");
  EXPECT_TRUE(pending.rawCmdLine.empty());
}

TEST(BatchCommand, Interpreter) {
  // The first argument is used only if it is a full path to cmd.exe, in any letter case. Otherwise
  // the path is built from the Windows folder, or from C:\Windows when that is empty too.
  EXPECT_EQ(comSpecPathFrom("D:\\Win\\system32\\CMD.EXE", "C:\\Windows"), "D:\\Win\\system32\\CMD.EXE");
  EXPECT_EQ(comSpecPathFrom("C:\\tools\\pwsh.exe", "D:\\Win"), "D:\\Win\\System32\\cmd.exe");
  EXPECT_EQ(comSpecPathFrom("cmd.exe", ""), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(comSpecPathFrom("", ""), "C:\\Windows\\System32\\cmd.exe");
}

}  // namespace
}  // namespace velmora::harnesses
