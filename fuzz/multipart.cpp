// multipart/form-data bodies of uploads. The first NUL-ended text is the Content-Type header (so
// that boundaries vary too), the rest the body. Parts lie within the body they came from.
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "http/multipart.h"

namespace velmora::fuzz {

int FuzzMultipart(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::string_view ctype = in.Text(256);
  std::string_view body = in.Rest();
  auto parts = http::ParseMultipart(ctype, body);
  if (!parts) return 0;
  size_t total = 0;
  for (const auto& p : *parts) total += p.data.size() + p.name.size() + p.filename.size();
  FUZZ_CHECK(total <= body.size(), "parts hold more than the body had");
  (void)http::FormFile(*parts, "file");
  return 0;
}

}  // namespace velmora::fuzz
