#include "netutil/curl_lib.h"

#include <dlfcn.h>

#include <mutex>

namespace velmora::netutil {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::string g_error;

const CurlAPI* openCurl() {
  void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    g_error = std::string("libcurl could not be loaded: ") + (why ? why : kLibrary);
    return nullptr;
  }
  static CurlAPI t;  // the library stays open for the process
#define X(fn)                                                                \
  t.fn = reinterpret_cast<decltype(&::fn)>(dlsym(h, #fn));                   \
  if (!t.fn) {                                                               \
    g_error = std::string("libcurl could not be loaded: no symbol ") + #fn; \
    return nullptr;                                                          \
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

}  // namespace velmora::netutil
