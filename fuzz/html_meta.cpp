// The link reader's reading of a page: title, meta tags, pictures and body text, and the HTML
// character references. The first NUL-ended text is the page's address.
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "inspirations/html_meta.h"
#include "netutil/url.h"

namespace velmora::fuzz {

int FuzzHtmlMeta(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::string_view base = in.Text(200);
  std::string_view html = in.Rest();
  auto meta = inspirations::parseHTMLMetadata(html, base.empty() ? "https://example.com/a/b.html" : base);
  // Against a page address, pictures are made absolute web addresses.
  auto parsed = netutil::ParseURL(base.empty() ? "https://example.com/a/b.html" : base);
  const bool webBase = parsed && (parsed->scheme == "http" || parsed->scheme == "https");
  for (const auto& img : webBase ? meta.Images : std::vector<std::string>{}) {
    FUZZ_CHECK(img.rfind("http://", 0) == 0 || img.rfind("https://", 0) == 0, "picture address: " + img);
  }
  (void)inspirations::DecodeHTMLEntities(html);
  return 0;
}

}  // namespace velmora::fuzz
