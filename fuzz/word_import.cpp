// Word documents: the zip, its document part and the XML reader behind the article import.
#include "article/import.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "ziputil/ziputil.h"

namespace velmora::fuzz {

int FuzzWordImport(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ziputil::Utf8Names utf8;
  if (auto text = article::extractDocxText(bytes)) {
    FUZZ_CHECK(text->size() <= article::kMaxDocxBytes * 4, "text larger than the document could hold");
  }
  (void)article::importUpload("报告.docx", bytes);
  return 0;
}

}  // namespace velmora::fuzz
