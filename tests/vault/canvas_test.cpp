// Canvas boards: the written form, note boards and reading broken files.
#include <gtest/gtest.h>

#include "vault/canvas.h"
#include "vault/paths.h"
#include "vault_fixture.h"

namespace velmora::vault {
namespace {

using testing::VaultFixture;

TEST(VaultCanvas, SavesSortedIndentedEscapedAndReadsBack) {
  VaultFixture v;
  auto env = v.env();
  base::Json data = base::Json::parse(R"({"velmora":{"version":1,"strokes":[]},"nodes":[{"id":"n","type":"text","text":"<b>","x":1.5}]})");
  auto w = WriteCanvas(env, "plans/x", "", data);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)["path"], "plans/x.canvas");
  EXPECT_EQ(v.Read("plans/x.canvas"),
            "{\n  \"edges\": [],\n  \"nodes\": [\n    {\n      \"id\": \"n\",\n      \"text\": \"\\u003cb\\u003e\",\n"
            "      \"type\": \"text\",\n      \"x\": 1.5\n    }\n  ],\n  \"velmora\": {\n    \"strokes\": [],\n"
            "    \"version\": 1\n  }\n}\n");
  auto r = ReadCanvas(env, "plans/x.canvas", "");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["data"]["nodes"][0]["text"], "<b>");
  // Deleting adds no extension, while writing turned the same "plans/x" into "plans/x.canvas", so
  // the bare name is refused here.
  EXPECT_EQ(DeleteCanvas(env, "plans/x").error().message(), "仅支持 .canvas 白板文件");
  EXPECT_TRUE(DeleteCanvas(env, "plans/x.canvas"));
  EXPECT_TRUE(DeleteCanvas(env, "plans/x.canvas"));  // a missing board is no error
}

TEST(VaultCanvas, NoteBoardsMissingAndBrokenBoards) {
  VaultFixture v;
  auto env = v.env();
  auto a = ReadCanvas(env, "", "Notes/A.md");
  // The space, the backslashes and the leading separator are normalised before the board path is
  // derived, so both spellings of the note share one board.
  auto b = ReadCanvas(env, "", " \\Notes\\A.md");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["path"], (*b)["path"]);
  EXPECT_EQ((*a)["exists"], false);
  EXPECT_TRUE((*a)["path"].get<std::string>().starts_with(".velmora/boards/"));
  // With both arguments given, the explicit board path wins over the note's own board.
  EXPECT_EQ(ReadCanvas(env, "p.canvas", "Notes/A.md").value()["path"], "p.canvas");
  v.Write("bad.canvas", "{nope");
  // Unparsable text still counts as an existing board, but its data is answered as an empty one.
  auto bad = ReadCanvas(env, "bad", "");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["exists"], true);
  EXPECT_EQ(base::Marshal((*bad)["data"]), R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(ReadCanvas(env, "", "").error().message(), "请指定白板路径或关联笔记路径");
  EXPECT_EQ(ReadCanvas(env, "../x", "").error().message(), "不允许访问文章库目录之外的路径");
  ASSERT_TRUE(WriteCanvas(env, "", "Notes/A.md", nullptr));
  EXPECT_EQ(ReadCanvas(env, "", "Notes/A.md").value()["exists"], true);
}

}  // namespace
}  // namespace velmora::vault
