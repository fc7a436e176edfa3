// The three export forms: placement of pictures after their anchors, the HTML fragment, the
// archives, and the guards on where pictures come from and where files go.
#include <gtest/gtest.h>

#include "article/export.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "support/fake_provider.h"
#include "support/tempdir.h"
#include "ziputil/ziputil.h"

namespace velmora::article {
namespace {

using base::Json;

// Gives each test its own works folder, an allowed picture folder holding one PNG, and a folder
// outside both. The environment's callbacks capture the fixture and read it when called, so a test
// can replace worksDir before it exports.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    png = testing::FakeProvider::PNG();
    picture = (pics / "cover.png").string();
    pics.Write("cover.png", png);
    env.worksDir = [this] { return (works.path()).string(); };
    env.imageRoots = [this] { return base::AllowedRoots({pics.path().string()}); };
  }
  ExportRequest request(std::string format) {
    ExportRequest r;
    // The slash and the colon may not reach the file name. They become hyphens there, giving
    // "我的-文章- 一", while the title inside the document keeps them.
    r.title = "我的/文章: 一";
    r.content = "# 大标题\n\n第一段有锚点。\n### 三级标题\n第二段也有锚点。\n";
    r.format = std::move(format);
    // The second anchor occurs in two paragraphs, so its picture is placed twice. The third spans
    // a line break and matches no single paragraph, so its caption "跨行" appears in none of the
    // expected outputs.
    r.slots = {{"cover", "", "", picture}, {"inline", "锚点", "插图", picture}, {"inline", "锚点。\n第二", "跨行", picture}};
    return r;
  }
  // Entries keep the order in which they are listed, so the comparisons below check order as well
  // as names.
  std::vector<std::string> entryNames(const std::string& zip) {
    std::vector<std::string> out;
    auto list = ziputil::ListEntries(ziputil::Source::File(zip));
    if (list)
      for (const auto& e : *list) out.push_back(e.Name);
    return out;
  }

  testing::TempDir works, pics, outside;
  std::string png, picture;
  ArticleEnv env{netutil::NewGuardedClient(std::chrono::seconds(5))};  // exports fetch nothing
};

TEST_F(Export, WeChatFragmentPlacesPicturesAfterEveryAnchorParagraph) {
  auto r = articleExport(env, request("wechat_html"));
  ASSERT_TRUE(r) << r.error().message();
  std::string img = imageTagHTML(png, "");
  std::string inlineImg = imageTagHTML(png, "插图");
  // The title takes the only h1, so both "#" and "###" headings in the body become h2. The cover
  // follows the title, and the inline picture comes after each paragraph that holds the anchor.
  std::string want =
      "<section style=\"font-family:-apple-system,BlinkMacSystemFont,'PingFang SC','Microsoft YaHei',sans-serif;line-height:1.8;color:#222;font-size:16px;\">"
      "<h1 style=\"font-size:22px;font-weight:700;margin:0 0 18px;\">我的/文章: 一</h1>" + img +
      "<h2 style=\"font-size:18px;font-weight:700;margin:22px 0 10px;\">大标题</h2>"
      "<p style=\"margin:0 0 14px;\">第一段有锚点。</p>" + inlineImg +
      "<h2 style=\"font-size:18px;font-weight:700;margin:22px 0 10px;\">三级标题</h2>"
      "<p style=\"margin:0 0 14px;\">第二段也有锚点。</p>" + inlineImg + "</section>";
  EXPECT_EQ((*r)["html"], want);
  std::string path = (*r)["path"];
  EXPECT_EQ(path, (works.path() / "articles" / "我的-文章- 一.wechat.html").string());
  EXPECT_EQ(*base::ReadFile(path), want);
  // A second export replaces the file and leaves nothing else beside it.
  ASSERT_TRUE(articleExport(env, request("wechat_html")));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(works.path() / "articles")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(img, "<p style=\"margin:18px 0;text-align:center;\"><img src=\"data:image/png;base64," + base::Base64Encode(png) +
                     "\" alt=\"\" style=\"max-width:100%;border-radius:8px;\" /></p>");
  // The picture type comes from the leading bytes: FF D8 FF makes it a JPEG. Those three bytes and
  // "x" encode to "/9j/eA==". The caption holds each character that must be escaped inside an
  // attribute.
  EXPECT_NE(imageTagHTML(std::string("\xFF\xD8\xFF") + "x", "<\"a'&>").find("data:image/jpeg;base64,/9j/eA==\" alt=\"&lt;&#34;a&#39;&amp;&gt;\""),
            std::string::npos);
}

// Vault links read as their words in the WeChat form, where no link can be followed.
TEST(ExportLinks, WikiLinksBecomeTheirText) {
  // A label after the bar wins; if it is blank, the target is used without its folders and .md
  // ending. A heading after # stays. Unclosed, empty or line-crossing brackets are left as they
  // are, and of several openings the innermost pair counts.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"见[[湖边]]一文", "见湖边一文"},
      {"见[[游记/湖边.md]]", "见湖边"},
      {"[[湖边|那片湖]]很美", "那片湖很美"},
      {"[[湖边#傍晚]]", "湖边#傍晚"},
      {"[[湖边| ]]", "湖边"},
      {"![[图/晚霞.png]]", "晚霞.png"},
      {"[[a]]和[[b|乙]]", "a和乙"},
      {"未闭合 [[湖边", "未闭合 [[湖边"},
      {"空的[[]]", "空的[[]]"},
      {"[[跨\n行]]", "[[跨\n行]]"},
      {"[[[[内层]]", "[[内层"},
      {"没有链接", "没有链接"},
  };
  for (const auto& c : cases) EXPECT_EQ(wikiLinksAsText(c.in), c.want) << c.in;
  // Many openings before one closing stay linear and keep the text.
  std::string many(200000, '[');
  // Only the last two of the 200000 brackets pair with the closing ones, so 199998 remain before
  // the x.
  EXPECT_EQ(wikiLinksAsText(many + "x]]"), many.substr(0, many.size() - 2) + "x");
}

TEST_F(Export, WeChatFormWritesTheWordsOfVaultLinks) {
  ExportRequest r;
  r.title = "湖";
  // One link sits in a heading and one in a paragraph, since the conversion has to reach both
  // kinds of block.
  r.content = "## 见[[游记/湖边.md|湖边]]\n\n傍晚去[[湖边#傍晚]]散步。";
  r.format = "wechat_html";
  auto got = articleExport(env, r);
  ASSERT_TRUE(got) << got.error().message();
  std::string html = (*got)["html"];
  EXPECT_NE(html.find(">见湖边</h2>"), std::string::npos) << html;
  EXPECT_NE(html.find(">傍晚去湖边#傍晚散步。</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("[["), std::string::npos) << html;
}

TEST_F(Export, MarkdownAndPictureArchives) {
  auto md = articleExport(env, request("markdown_zip"));
  ASSERT_TRUE(md) << md.error().message();
  // Unlike the HTML form, Markdown keeps the heading levels. Files are numbered by placement, not
  // by slot: the cover is 01, and one inline slot fills both 02 and 03.
  EXPECT_EQ((*md)["markdown"],
            "# 我的/文章: 一\n\n![封面](images/01.png)\n\n# 大标题\n\n第一段有锚点。\n\n![插图](images/02.png)\n\n"
            "### 三级标题\n\n第二段也有锚点。\n\n![插图](images/03.png)\n\n");
  std::string zip = (*md)["path"];
  EXPECT_EQ(zip, (works.path() / "articles" / "我的-文章- 一.zip").string());
  EXPECT_EQ(entryNames(zip), (std::vector<std::string>{"images/01.png", "images/02.png", "images/03.png", "我的-文章- 一.md"}));
  EXPECT_EQ(*ziputil::ReadEntry(ziputil::Source::File(zip), "images/02.png"), png);

  // Any other format is the Markdown archive; a blank title is "article".
  auto other = request("whatever");
  other.title = "  ";
  auto o = articleExport(env, other);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["path"], (works.path() / "articles" / "article.zip").string());

  // Pictures only, none readable: an archive without entries, the Markdown still answered.
  auto pics = request("images_zip");
  for (auto& s : pics.slots) s.imagePath = "";
  auto p = articleExport(env, pics);
  ASSERT_TRUE(p);
  EXPECT_TRUE(entryNames((*p)["path"]).empty());
  EXPECT_NE((*p)["markdown"].get<std::string>().find("第二段也有锚点。"), std::string::npos);
}

TEST_F(Export, PicturesOnlyFromAllowedFoldersAndOnlyPictures) {
  auto req = request("markdown_zip");
  std::string secret = outside.Write("secret.png", png).string();
  // The name ends in .png but the content is text, so the refusal has to come from the bytes.
  std::string notPicture = pics.Write("notes.png", "我不是图片").string();
  // The path starts with the allowed folder and then climbs out through "..". It reaches the
  // outside file because both temporary folders share a parent, so comparing prefixes alone would
  // let it in.
  std::string escaping = (pics.path() / ".." / outside.path().filename() / "secret.png").string();
  req.slots = {{"cover", "", "", secret}, {"inline", "锚点", "a", notPicture}, {"inline", "锚点", "b", escaping},
               {"inline", "锚点", "c", "relative.png"}, {"inline", "锚点", "d", picture}};
  auto r = articleExport(env, req);
  ASSERT_TRUE(r);
  // Only the last slot survives. It fills both anchor paragraphs as 01 and 02: refused slots use
  // up no number and leave no link in the Markdown.
  EXPECT_EQ(entryNames((*r)["path"]), (std::vector<std::string>{"images/01.png", "images/02.png", "我的-文章- 一.md"}));
  EXPECT_EQ((*r)["markdown"].get<std::string>().find("![封面]"), std::string::npos);
}

TEST_F(Export, AFolderThatCannotBeWrittenIsAnError) {
  auto blocker = works.Write("blocked", "a file where the works folder should be");
  // A regular file as the works folder makes creating the articles folder under it fail, whatever
  // the user's rights. The path is captured by value, so the callback does not depend on the local
  // variable.
  env.worksDir = [blocker] { return blocker.string(); };
  EXPECT_FALSE(articleExport(env, request("wechat_html")));
  EXPECT_FALSE(articleExport(env, request("markdown_zip")));
  // An empty works folder is an error too; otherwise the export would land in a path relative to
  // the current directory.
  env.worksDir = [] { return std::string(); };
  EXPECT_FALSE(articleExport(env, request("wechat_html")));
}

TEST_F(Export, AnExportFolderLinkedOutOfTheWorksFolderIsRefused) {
  // By name the export folder is still inside the works folder, so only resolving the link shows
  // where it leads. The check must come before the first write, which the empty outside folder
  // proves at the end.
  std::filesystem::create_symlink(outside.path(), works.path() / "articles");
  auto r = articleExport(env, request("markdown_zip"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("不在作品目录内"), std::string::npos) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace
}  // namespace velmora::article
