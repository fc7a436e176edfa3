#include "netutil/curl_lib.h"

#include <atomic>
#include <mutex>

#include "base/dynlib.h"

namespace velmora::netutil {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::string g_error;

const CurlAPI* openCurl() {
  std::string why;
  void* h = base::OpenLibrary(kLibrary, &why);
  if (!h) {
    g_error = "libcurl could not be loaded: " + why;
    return nullptr;
  }
  static CurlAPI t;  // the library stays open for the process
#define X(fn)                                          \
  if (!base::BindSymbol(h, #fn, &t.fn, &why)) {        \
    g_error = "libcurl could not be loaded: " + why;   \
    return nullptr;                                    \
  }
  VELMORA_CURL_FUNCTIONS(X)
#undef X
  if (t.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    g_error = "libcurl could not be loaded: curl_global_init failed";
    return nullptr;
  }
  return &t;
}

}  // namespace

const CurlAPI* Curl() {
  static std::once_flag once;
  static const CurlAPI* api = nullptr;
  std::call_once(once, [] { api = openCurl(); });
  return api;
}

const std::string& CurlLoadError() { return g_error; }

namespace {
std::atomic<int> g_gnutlsSkips{0};
}  // namespace

int GnuTLSStartsSkipped() { return g_gnutlsSkips.load(); }

}  // namespace velmora::netutil

// GnuTLS's constructor asks this (a weak symbol of its own, which the program's definition
// replaces) before it starts itself. The executable exports it (see CMakeLists.txt).
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() {
  velmora::netutil::g_gnutlsSkips.fetch_add(1);
  return 1;
}
