// Text, Markdown and HTML uploads and the web-page reader of the article import: the first byte
// picks the file name the upload carries.
#include "article/import.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"

namespace velmora::fuzz {

int FuzzTextImport(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kNames[] = {"笔记.md", "a.txt", "page.html", "x.markdown", "noext"};
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)article::importUpload(kNames[data[0] % std::size(kNames)], bytes);
  auto page = article::stripHTMLArticle(bytes);
  FUZZ_CHECK(page.title.size() + page.text.size() <= bytes.size() * 4 + 16, "page text larger than the page");
  return 0;
}

}  // namespace velmora::fuzz
