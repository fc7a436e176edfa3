// The pure readers of AI article editing: history turns, the selection's context window and
// the tolerant parsers of edit and rewrite replies.
#include <gtest/gtest.h>

#include "article/edit.h"
#include "base/json.h"

namespace velmora::article {
namespace {

using base::Json;

// The window is taken before the filter. Of ten turns the last eight are 2 to 9; dropping 4 and 5
// leaves six. Filtering first would let turns 0 and 1 move up and give eight.
TEST(ArticleHistory, KeepsTheLastEightAdmittedTurns) {
  std::vector<EditHistoryTurn> turns;
  // The padded, upper-case role shows that roles are normalised: turn 2 comes out as plain "user".
  for (int i = 0; i < 10; ++i) turns.push_back({i % 2 ? "assistant" : " USER ", "turn " + std::to_string(i)});
  turns[4] = {"system", "不该发送"};
  turns[5].content = "   ";
  // One character over the limit: 2000 are kept and an ellipsis marks the cut, so the result is
  // longer than the limit by that mark.
  turns[9].content = std::string(2001, 'x');
  Json msgs = Json::array();
  appendArticleHistory(msgs, turns);
  ASSERT_EQ(msgs.size(), 6u);  // turns 2..9 minus the system turn and the blank one
  EXPECT_EQ(msgs[0], (Json{{"role", "user"}, {"content", "turn 2"}}));
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[5]["content"], std::string(2000, 'x') + "…");
  Json none = Json::array();
  appendArticleHistory(none, {});
  EXPECT_TRUE(none.empty());
}

TEST(SelectionContext, FindsThePassageByCharactersUnitsOrText) {
  // "😀" is one character but two UTF-16 units.
  std::string content = "😀开头一段。选中的句子。后面一段😀。";
  // The text before the selection has 6 characters, the emoji counting as one, and the selection
  // has 6 more, giving 6 to 12. In UTF-16 units the emoji takes two, which shifts the range to 7
  // to 13. Offsets that match under neither count lead to a search for the text itself.
  struct Case {
    const char* name;
    int64_t start, end;
    const char* before;
    const char* after;
  } cases[] = {
      {"characters", 6, 12, "😀开头一段。", "后面一段😀。"},
      {"utf16 units", 7, 13, "😀开头一段。", "后面一段😀。"},
      {"wrong offsets fall back to the text", 0, 3, "😀开头一段。", "后面一段😀。"},
      {"no offsets", 0, 0, "😀开头一段。", "后面一段😀。"},
  };
  for (const auto& c : cases) {
    auto w = extractSelectionContextWindow(content, "选中的句子。", c.start, c.end, 220);
    EXPECT_EQ(w.before, c.before) << c.name;
    EXPECT_EQ(w.after, c.after) << c.name;
  }
  // The offsets lie inside the content, but the passage occurs nowhere, so both sides stay empty
  // rather than showing the context of some other passage.
  auto missing = extractSelectionContextWindow(content, "不在文中", 0, 4, 220);
  EXPECT_TRUE(missing.before.empty() && missing.after.empty());
  // Only the UTF-16 reading fits here: 0 to 7 in characters would take in one character of the
  // next sentence.
  auto start = extractSelectionContextWindow(content, "😀开头一段。", 0, 7, 220);
  EXPECT_EQ(start.before, "");
  EXPECT_EQ(start.after, "选中的句子。后面一段😀。");
  // The window counts characters.
  std::string longText = std::string(300, 'a') + "SEL" + std::string(300, 'b');
  auto cut = extractSelectionContextWindow(longText, "SEL", 300, 303, 220);
  EXPECT_EQ(cut.before, std::string(220, 'a'));
  EXPECT_EQ(cut.after, std::string(220, 'b'));
}

TEST(EditReply, ReadsNoEditPatchesFullTextAndPlainMarkdown) {
  const std::string content = "第一句话。\n第二句话。";
  // An empty want on a row without noEdit means that no new content could be made, and the loop
  // then expects unmatched to be set. A missed patch is skipped while later ones still apply. A
  // title in the reply is trimmed and wins over the caller's; with neither, the first heading is
  // used, then a fixed name.
  struct Case {
    const char* name;
    std::string reply;
    std::string title;
    bool noEdit;
    std::string want;  // reply text for noEdit, else the new content
    std::string wantTitle;
    std::string wantSummary;
  } cases[] = {
      {"no edit", R"({"noEdit":true,"reply":" 你好 "})", "标题", true, "你好", "", ""},
      {"only the second patch applies", R"({"patches":[{"find":"不存在","replace":"x"},{"find":"第二句","replace":"第2句"}],"summary":"改了"})",
       "标题", false, "第一句话。\n第2句话。", "标题", "改了"},
      {"full text with CRLF", "{\"title\":\" 新题 \",\"content\":\"新的\\r\\n正文\"}", "标题", false, "新的\n正文", "新题", "已完成文章修改"},
      {"reply without noEdit is advice", R"({"noEdit":false,"reply":"建议如下","patches":[{"find":"无","replace":"x"}]})", "标题",
       true, "建议如下", "", ""},
      {"missed patches give no content", R"({"patches":[{"find":"无","replace":"x"}],"summary":"改了"})", "标题", false,
       "", "标题", "改了"},
      {"a record with nothing in it gives no content", R"({"title":"","summary":""})", "标题", false, "", "标题",
       "已完成文章修改"},
      {"a blank no-edit reply gives no content", "```json\n{\"noEdit\":true,\"reply\":\" \"}\n```", "标题", false, "",
       "标题", "已完成文章修改"},
      {"fenced JSON", "```json\n{\"content\":\"围栏内\"}\n```", "标题", false, "围栏内", "标题", "已完成文章修改"},
      {"plain Markdown takes its heading", "# 新标题\n正文", "", false, "# 新标题\n正文", "新标题", "已完成文章修改"},
      {"plain text without a heading", "只是正文", "", false, "只是正文", "未命名文章", "已完成文章修改"},
      {"plain fence keeps its lines", "```\n代码\n```", "题", false, "```\n代码\n```", "题", "已完成文章修改"},
  };
  for (const auto& c : cases) {
    auto r = parseArticleEditSmartOutput(c.reply, c.title, content);
    EXPECT_EQ(r.noEdit, c.noEdit) << c.name;
    // An answer without an edit is judged by its reply alone, so the title and summary columns of
    // those rows are left blank and not compared.
    if (c.noEdit) {
      EXPECT_EQ(r.reply, c.want) << c.name;
    } else {
      EXPECT_EQ(r.unmatched, c.want.empty()) << c.name;
      EXPECT_EQ(r.content, c.want) << c.name;
      EXPECT_EQ(r.title, c.wantTitle) << c.name;
      EXPECT_EQ(r.summary, c.wantSummary) << c.name;
    }
  }
  // A blank reply gives empty content and not the old article.
  EXPECT_TRUE(parseArticleEditSmartOutput("   ", "t", content).content.empty());
}

TEST(SelectionReply, FallbacksAndEchoedContext) {
  // An empty replacement falls through to the text field, and an empty summary to the fixed
  // sentence.
  auto r = parseArticleSelectionOutput(R"({"replacement":"","text":"改写后","summary":""})", "", "", "");
  EXPECT_EQ(r.replacement, "改写后");
  EXPECT_EQ(r.summary, "已完成局部片段改写");
  // A record whose three fields are blank is no rewrite; its JSON never becomes the text.
  auto blankRecord = parseArticleSelectionOutput(R"({"replacement":" ","text":"","summary":"s"})", "", "", "");
  EXPECT_EQ(blankRecord.replacement, "");
  EXPECT_EQ(parseArticleSelectionOutput("```json\n{\"summary\":\"s\"}\n```", "", "", "").replacement, "");
  EXPECT_EQ(parseArticleSelectionOutput("改写后的纯文本", "", "", "").replacement, "改写后的纯文本");
  EXPECT_EQ(parseArticleSelectionOutput("", "", "", "").replacement, "");

  // Length decides whether a repeated line is taken for an echo. These lines have 12 and 13
  // characters and are removed, while "短的前文" with 4 is kept, since so short a line may well belong
  // to the rewrite.
  const std::string before = "这是前文的第一行内容很长\n这是前文的最后一行也很长";  // each line >= 12 characters
  const std::string after = "这是后文的第一行内容很长呀\n后文第二行";
  struct Case {
    const char* name;
    std::string text, before, after, want;
  } cases[] = {
      {"whole text before echoed", before + "\n改写的句子", before, "", "改写的句子"},
      {"last line of the text before", "这是前文的最后一行也很长\n改写的句子", before, "", "改写的句子"},
      {"whole text after echoed", "改写的句子\n" + after, "", after, "改写的句子"},
      {"first line of the text after", "改写的句子\n这是后文的第一行内容很长呀", "", after, "改写的句子"},
      {"short context is never stripped", "短的前文\n改写", "短的前文", "", "短的前文\n改写"},
      {"nothing would be left", before, before, "", before},
  };
  // The last row repeats the context and nothing else; stripping it would leave an empty rewrite,
  // so the text is returned whole.
  for (const auto& c : cases) EXPECT_EQ(stripEchoedSelectionContext(c.text, c.before, c.after), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::article
