// Word documents, uploads and web pages turned into article text.
#include <gtest/gtest.h>

#include "article/docx_fixture.h"
#include "article/import.h"
#include "base/embedfs.h"
#include "base/json.h"

namespace velmora::embedded {
const base::EmbeddedFS& article_docx_fixture();
}

namespace velmora::article {
namespace {

using base::Json;

TEST(Docx, RunsJoinAndParagraphsAndCellsSeparate) {
  auto text = extractDocxText(MakeDocx(SampleDocumentXML()));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "第一段分成 三段 & 合一\n\n单元格一\n\n单元格二\n\n最后一段");
  // A broken document keeps what was read before the fault.
  auto broken = extractDocxText(MakeDocx(
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:p><w:r><w:t>读到这里</w:t></w:r></w:p><w:p><oops"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, "读到这里");
}

// Documents written by a word processor: only the text of runs, never picture offsets
// ("1083310"), alignment values ("center635") or the fallback copy of a text box; list items,
// table cells and paragraphs each end in a blank line; a footnote leaves no number behind. The
// strict format reads the same.
TEST(Docx, RealDocumentsGiveOnlyTheirText) {
  const std::string want =
      "春天的故事\n\n居中的一段\t带制表符\n第二行\n\n图片在这段后面\n\n文本框里的话\n\n文本框的锚点段落\n\n"
      "第一项\n\n第二项\n\n单元格一\n\n单元格二\n\n带脚注的句子结束。\n\n居中的图片\n\n最后一段";
  for (const char* name : {"libreoffice.docx", "strict.docx"}) {
    auto bytes = embedded::article_docx_fixture().Read(name);
    ASSERT_TRUE(bytes) << name;
    auto text = extractDocxText(*bytes);
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    EXPECT_EQ(*text, want) << name;
  }
}

// What Word itself puts into runs and paragraphs besides text: revision marks, proofing marks,
// bookmarks, field codes with their results, deleted text, tab stops of a paragraph, a page
// break and a run of another namespace (math) that is not article text.
TEST(Docx, WordMarkupAroundTextIsNotText) {
  const std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\r\n"
      R"(<w:document xmlns:wpc="http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas" )"
      R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
      R"(xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math" )"
      R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
      R"(xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml" mc:Ignorable="w14"><w:body>)"
      R"(<w:p w14:paraId="1A2B3C4D" w:rsidR="00A1" w:rsidRDefault="00A1"><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs><w:jc w:val="center"/></w:pPr>)"
      R"(<w:bookmarkStart w:id="0" w:name="_Toc1"/><w:r w:rsidRPr="00B2"><w:t xml:space="preserve">第 </w:t></w:r>)"
      R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> PAGE \* MERGEFORMAT </w:instrText></w:r>)"
      R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>3</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)"
      R"(<w:proofErr w:type="spellStart"/><w:r><w:t xml:space="preserve"> 页</w:t></w:r><w:proofErr w:type="spellEnd"/><w:bookmarkEnd w:id="0"/></w:p>)"
      R"(<w:p><w:del w:id="1" w:author="A" w:date="2026-01-01T00:00:00Z"><w:r><w:delText>删掉的</w:delText></w:r></w:del>)"
      R"(<w:ins w:id="2" w:author="A" w:date="2026-01-01T00:00:00Z"><w:r><w:t>加上的</w:t></w:r></w:ins>)"
      R"(<w:r><w:lastRenderedPageBreak/><w:t>文字</w:t><w:br w:type="page"/></w:r>)"
      R"(<m:oMath><m:r><m:t>x=1</m:t></m:r></m:oMath></w:p><w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>)";
  auto text = extractDocxText(MakeDocx(xml));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "第 3 页\n\n加上的文字");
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
  auto bigDocx = importUpload("big.docx", std::string(kMaxUploadBytes + 1, 'a'));
  ASSERT_FALSE(bigDocx);
  EXPECT_NE(bigDocx.error().message().find("30MB"), std::string::npos);
  // Of a Word file only the document part has a cap below the upload's: pictures may take the rest.
  auto pictured = importUpload("配图.docx", MakeDocxWithPicture("短短一段", NoisyPNG(kMaxDocxBytes + (1 << 20))));
  ASSERT_TRUE(pictured) << pictured.error().message();
  EXPECT_EQ((*pictured)["content"], "短短一段");
  std::string longText(kMaxDocxBytes + 1, 'x');
  auto longDoc = importUpload("长.docx", MakeDocx(SampleDocumentXML().substr(0, 100) + longText));
  ASSERT_FALSE(longDoc);
  EXPECT_EQ(longDoc.error().message().rfind("DOCX 解析失败：", 0), 0u);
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
