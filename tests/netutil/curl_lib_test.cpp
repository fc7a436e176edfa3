#include "netutil/curl_lib.h"

#include <link.h>

#include <cstring>

#include <gtest/gtest.h>

namespace velmora::netutil {
namespace {

bool loaded(const char* name) {
  struct Seek {
    const char* name;
    bool found = false;
  } seek{name};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Seek*>(data);
        if (info->dlpi_name && std::strstr(info->dlpi_name, s->name)) s->found = true;
        return 0;
      },
      &seek);
  return seek.found;
}

// libcurl's set brings GnuTLS for protocols no request enables; loading it must not start
// GnuTLS (its constructor asks the program first).
TEST(CurlLibrary, LoadsWithoutStartingGnuTLS) {
  ASSERT_NE(Curl(), nullptr) << CurlLoadError();
  if (!loaded("libgnutls.so")) GTEST_SKIP() << "this libcurl does not load GnuTLS";
  EXPECT_GE(GnuTLSStartsSkipped(), 1);
}

}  // namespace
}  // namespace velmora::netutil
