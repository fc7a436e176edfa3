// Word files for the tests, written as real zip archives.
#pragma once

#include <cstdint>
#include <string>

#include "base/files.h"
#include "support/tempdir.h"
#include "ziputil/writer.h"

namespace velmora::article {

// Writes the archive to a temporary folder and returns its bytes, read back before that folder
// goes out of scope. An empty string means that writing or reading failed; a real archive is never
// empty, so callers can tell the two apart.
inline std::string MakeZip(const std::vector<ziputil::ZipEntry>& entries) {
  testing::TempDir dir;
  auto path = dir / "fixture.zip";
  if (!ziputil::WriteZip(path, entries)) return "";
  auto bytes = base::ReadFile(path);
  return bytes ? *bytes : "";
}

// The least a text reader needs: the document part under its fixed name and a stub of the content
// types. There are no relationships, so it suits code that opens word/document.xml directly.
inline std::string MakeDocx(const std::string& documentXML) {
  return MakeZip({{"[Content_Types].xml", "<Types/>", false}, {"word/document.xml", documentXML, false}});
}

// A Word file as a word processor writes it: its parts, relationships and content types, a
// short text and a picture (given bytes of a PNG) in word/media that the text shows.
inline std::string MakeDocxWithPicture(const std::string& text, const std::string& png) {
  // Content types are given by extension, with an override for the main part. The png default
  // covers the picture, so renaming it to another extension needs a new entry here.
  const std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(</Types>)";
  // Leads from the package to its main part; the target is relative to the archive root.
  const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(</Relationships>)";
  // Targets here are relative to the word folder, so media/image1.png means the entry
  // word/media/image1.png. The rId5 must match the r:embed value in the document, or the picture
  // is not found.
  const std::string docRels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/>)"
      R"(</Relationships>)";
  // The text goes into the XML as it stands, so a caller must pass it already escaped: a bare & or
  // < would make the document malformed.
  const std::string doc =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
      R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
      R"(xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>)"
      R"(<w:p><w:r><w:t>)" + text + R"(</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:drawing><wp:inline><wp:extent cx="1083310" cy="1083310"/><wp:docPr id="1" name="图片 1"/>)"
      R"(<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>)"
      R"(<pic:nvPicPr><pic:cNvPr id="1" name="image1.png"/><pic:cNvPicPr/></pic:nvPicPr>)"
      R"(<pic:blipFill><a:blip r:embed="rId5"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>)"
      R"(<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1083310" cy="1083310"/></a:xfrm><a:prstGeom prst="rect"/></pic:spPr>)"
      R"(</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>)"
      R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>)";
  return MakeZip({{"[Content_Types].xml", types, false},
                  {"_rels/.rels", rels, false},
                  {"word/document.xml", doc, false},
                  {"word/_rels/document.xml.rels", docRels, false},
                  {"word/media/image1.png", png, false}});
}

// PNG bytes of about `size` that do not compress (a photograph's worth of noise).
inline std::string NoisyPNG(size_t size) {
  // Only the 8-byte PNG signature is real. No chunks follow, so the result passes a check of its
  // leading bytes but cannot be decoded as a picture. A size below 8 still gives these 8 bytes.
  std::string b = "\x89PNG\r\n\x1a\n";
  // A fixed start value gives the same bytes on every run. It must not be zero: the shifts and
  // xors below would then yield zero for ever, which compresses very well.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  while (b.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b.push_back(static_cast<char>(x >> 24));
  }
  return b;
}

// A body of Word paragraphs: a paragraph split into three runs and a table of two cells.
inline std::string SampleDocumentXML() {
  // The first paragraph should read as one line, "第一段分成 三段 & 合一". The preserved space at the end
  // of the second run and the escaped ampersand catch a reader that trims runs or skips entities.
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
         R"(<w:p><w:r><w:t>第一段</w:t></w:r><w:r><w:t xml:space="preserve">分成 </w:t></w:r><w:r><w:t>三段 &amp; 合一</w:t></w:r></w:p>)"
         R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>单元格一</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>单元格二</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
         R"(<w:p><w:r><w:t>最后一段</w:t></w:r></w:p></w:body></w:document>)";
}

}  // namespace velmora::article
