// Word files for the tests, written as real zip archives.
#pragma once

#include <string>

#include "base/files.h"
#include "support/tempdir.h"
#include "ziputil/writer.h"

namespace velmora::article {

inline std::string MakeZip(const std::vector<ziputil::ZipEntry>& entries) {
  testing::TempDir dir;
  auto path = dir / "fixture.zip";
  if (!ziputil::WriteZip(path, entries)) return "";
  auto bytes = base::ReadFile(path);
  return bytes ? *bytes : "";
}

inline std::string MakeDocx(const std::string& documentXML) {
  return MakeZip({{"[Content_Types].xml", "<Types/>", false}, {"word/document.xml", documentXML, false}});
}

// A body of Word paragraphs: a paragraph split into three runs and a table of two cells.
inline std::string SampleDocumentXML() {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
         R"(<w:p><w:r><w:t>第一段</w:t></w:r><w:r><w:t xml:space="preserve">分成 </w:t></w:r><w:r><w:t>三段 &amp; 合一</w:t></w:r></w:p>)"
         R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>单元格一</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>单元格二</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
         R"(<w:p><w:r><w:t>最后一段</w:t></w:r></w:p></w:body></w:document>)";
}

}  // namespace velmora::article
