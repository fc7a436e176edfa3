// Word documents, uploads and web pages turned into article text.
#include <gtest/gtest.h>

#include "article/docx_fixture.h"
#include "article/import.h"
#include "base/json.h"

namespace velmora::article {
namespace {

using base::Json;

TEST(Docx, RunsJoinAndParagraphsAndCellsSeparate) {
  auto text = extractDocxText(MakeDocx(SampleDocumentXML()));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "第一段分成 三段 & 合一\n\n单元格一\n\n单元格二\n\n最后一段");
  // A broken document keeps what was read before the fault.
  auto broken = extractDocxText(MakeDocx("<w:document xmlns:w=\"x\"><w:p><w:t>读到这里</w:t></w:p><w:p><oops"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, "读到这里");
}

TEST(Docx, RefusesDTDsEntitiesAndWhatIsNoWordFile) {
  const std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d><p>&x;</p></d>";
  const std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><d>&b;</d>";
  for (const auto& xml : {dtd, laughs}) {
    auto r = extractDocxText(MakeDocx(xml));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("DTD"), std::string::npos) << r.error().message();
  }
  auto noDoc = extractDocxText(MakeZip({{"word/other.xml", "<x/>", false}}));
  ASSERT_FALSE(noDoc);
  EXPECT_EQ(noDoc.error().message(), "未在压缩包中找到 word/document.xml");
  EXPECT_FALSE(extractDocxText("这不是压缩包"));

  // Through the upload: the refusals carry the import's prefix.
  auto up = importUpload("a.docx", MakeDocx(dtd));
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(base::ErrorKind::kInvalidArgument));
  EXPECT_EQ(up.error().message().rfind("DOCX 解析失败：", 0), 0u);
}

TEST(Upload, TitleExtensionAndCaps) {
  auto docx = importUpload("报告.DOCX", MakeDocx(SampleDocumentXML()));
  ASSERT_TRUE(docx);
  EXPECT_EQ((*docx)["title"], "报告");
  EXPECT_EQ((*docx)["content"].get<std::string>().rfind("第一段", 0), 0u);
  auto twice = importUpload("notes.tar.md", "正文\r\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (Json{{"title", "notes.tar"}, {"content", "正文\r\n"}}));
  auto dotInFolder = importUpload("dir.v2/README", "x");
  EXPECT_EQ((*dotInFolder)["title"], "dir.v2/README");
  EXPECT_EQ((*importUpload("bad.txt", "a\xff" "b"))["content"], "a\xEF\xBF\xBD" "b");

  // Over their caps, both are refused instead of being cut.
  auto bigText = importUpload("big.txt", std::string(kMaxUploadBytes + 1, 'a'));
  ASSERT_FALSE(bigText);
  EXPECT_NE(bigText.error().message().find("30MB"), std::string::npos);
  auto bigDocx = importUpload("big.docx", std::string(kMaxDocxBytes + 1, 'a'));
  ASSERT_FALSE(bigDocx);
  EXPECT_NE(bigDocx.error().message().find("20MB"), std::string::npos);
}

TEST(WebPage, TitleAndTextWithoutScriptsStylesAndTags) {
  const std::string page =
      "<html><head><TITLE> <b>标题</b> &amp; 副题 </TITLE><style>.x{color:red}</style></head><body>"
      "<nav>导航</nav><script type=\"x\">alert(1)</script><h1>大标题</h1><p>第一段&nbsp;文字&#x4e2d;</p>"
      "<p>第二段<br>换行<br/>再换</p><footer>页脚 &copy; 2026</footer></body></html>";
  auto p = stripHTMLArticle(page);
  EXPECT_EQ(p.title, "标题 & 副题");
  EXPECT_EQ(p.text, "标题 & 副题\n\n导航\n\n大标题\n\n第一段\xC2\xA0文字中\n\n第二段\n\n换行\n\n再换\n\n页脚 © 2026");
  auto untitled = stripHTMLArticle("<p>只有正文</p><P>大写段落</P>");
  EXPECT_EQ(untitled.title, "");
  EXPECT_EQ(untitled.text, "只有正文\n\n大写段落");
}

}  // namespace
}  // namespace velmora::article
