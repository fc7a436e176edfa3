// The link reader's reading of a page: title, meta tags, pictures and body text, and the HTML
// character references. The first NUL-ended text is the page's address.
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "inspirations/html_meta.h"

namespace velmora::fuzz {

int FuzzHtmlMeta(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::string_view base = in.Text(200);
  std::string_view html = in.Rest();
  auto meta = inspirations::parseHTMLMetadata(html, base.empty() ? "https://example.com/a/b.html" : base);
  for (const auto& img : meta.Images) {
    FUZZ_CHECK(img.rfind("http://", 0) == 0 || img.rfind("https://", 0) == 0, "picture address: " + img);
  }
  (void)inspirations::DecodeHTMLEntities(html);
  return 0;
}

}  // namespace velmora::fuzz
