// Library and system texts told in users' words: the text is replaced where the message carries
// it, whatever was put before it, and kept as the detail.
#include "base/error_words.h"

#include <gtest/gtest.h>

#include <cerrno>


namespace velmora::base {
namespace {

struct Rec {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
};
const FieldTable<Rec>& JsonTable(const Rec*) {
  static const FieldTable<Rec> t("test.Rec", {Field("name", &Rec::name), Field("count", &Rec::count),
                                              Field("tags", &Rec::tags)});
  return t;
}

TEST(ErrorWords, DecodeErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* words;
  } cases[] = {
      {R"({"name":5})", "字段 name 应为文字，收到的是数字"},
      {R"({"count":"5"})", "字段 count 应为整数，收到的是文字"},
      {R"({"count":1.5})", "字段 count 应为整数，收到的是数字"},
      {R"({"count":9223372036854775808})", "字段 count 应为整数，收到的是超出范围的数字"},
      {R"({"tags":"a"})", "字段 tags 应为列表，收到的是文字"},
      {R"({"tags":["a",true]})", "字段 tags[1] 应为文字，收到的是 true 或 false"},
      {R"({"name":{}})", "字段 name 应为文字，收到的是对象"},
      {R"([1])", "应为 JSON 对象，收到的是列表"},
      {R"("x")", "应为 JSON 对象，收到的是文字"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = DecodeJSON(*ParseJSON(c.json), r);
    ASSERT_FALSE(st) << c.json;
    auto w = LibraryWords(Error::Prefix("请求格式错误：", st.error()));
    ASSERT_TRUE(w) << c.json;
    EXPECT_EQ(w->message, std::string("请求格式错误：") + c.words) << c.json;
    EXPECT_EQ(w->detail, st.error().message());  // the decoder's plain text
  }
}

// A file's own words: the field and the type it should have; the detail says the same and
// names the file.
TEST(ErrorWords, DecodeErrorsOfAFile) {
  struct Case {
    const char* json;
    const char* under;
    const char* message;
    const char* detail;
  } cases[] = {
      {R"({"name":5})", "", "package.json 中 name 应为文字", R"("name" in package.json should be text, got a number)"},
      {R"({"count":true})", "", "package.json 中 count 应为整数",
       R"("count" in package.json should be a whole number, got true or false)"},
      {R"({"tags":["a",{}]})", "velmora", "package.json 中 velmora.tags[1] 应为文字",
       R"("velmora.tags[1]" in package.json should be text, got an object)"},
      {R"([])", "", "package.json 应为 JSON 对象", "package.json should be an object, got a list"},
      {R"([])", "velmora", "package.json 中 velmora 应为对象", R"("velmora" in package.json should be an object, got a list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Rec r;
    auto st = DecodeJSON(*ParseJSON(c.json), r);
    ASSERT_FALSE(st);
    auto e = MismatchIn("package.json", st.error(), c.under);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), c.message);
    EXPECT_TRUE(e->Is(ErrorKind::kInvalidArgument));
    // However an answer wraps it, the words stay the message and the decoder's text the detail.
    auto w = LibraryWords(Error::Prefix("", *e));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->message, c.message);
    EXPECT_EQ(w->detail, c.detail);
  }
  EXPECT_FALSE(MismatchIn("package.json", Error("缺少 package.json")));
}

TEST(ErrorWords, FileErrorsInChinese) {
  struct Case {
    int err;
    std::string want;
  } cases[] = {
      {EEXIST, "文件或文件夹已存在：/v/a.md"}, {ENOENT, "找不到文件或文件夹：/v/a.md"},
      {ENAMETOOLONG, "路径或文件名过长"},     {EACCES, "没有权限访问：/v/a.md"},
      {ENOTDIR, "路径中有一段不是文件夹：/v/a.md"}, {ENOSPC, "磁盘空间不足"},
  };
  for (const auto& c : cases) {
    Error e = ErrnoError("open", "/v/a.md", c.err);
    auto w = LibraryWords(Error::Prefix("保存笔记失败：", e));
    ASSERT_TRUE(w) << c.err;
    EXPECT_EQ(w->message, "保存笔记失败：" + c.want);
    EXPECT_EQ(w->detail, e.message());
  }
  // Bad paths are the caller's fault, not the machine's.
  EXPECT_TRUE(ErrnoError("open", "x", ENAMETOOLONG).Is(ErrorKind::kInvalidArgument));
  EXPECT_TRUE(ErrnoError("open", "x", ENOENT).Is(ErrorKind::kNotFound));
}

TEST(ErrorWords, OnlyWhereTheTextIsStillThere) {
  EXPECT_FALSE(LibraryWords(Error("插件包格式无效")));
  // A wrapper that replaced the message says it its own way already.
  EXPECT_FALSE(LibraryWords(Error::Wrap("保存失败", ErrnoError("open", "/x", EEXIST))));
  EXPECT_FALSE(LibraryWords(Error("open /x: File exists")));  // no payload: not ours to judge
}

}  // namespace
}  // namespace velmora::base
