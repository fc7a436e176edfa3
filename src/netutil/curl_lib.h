// libcurl, opened at run time with the first address parsed or request made.
//
// libcurl and what it loads (TLS, Kerberos, LDAP, SSH, IDN: some twenty libraries, about 4 MiB
// resident) are most of what an idle workbench would otherwise carry. Its functions are called
// through this table, filled once from the library the headers describe; curl_global_init runs
// with the opening.
#pragma once

#include <curl/curl.h>

#include <string>

namespace velmora::netutil {

#define VELMORA_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)            \
  X(curl_easy_escape)             \
  X(curl_easy_getinfo)            \
  X(curl_easy_init)               \
  X(curl_easy_reset)              \
  X(curl_easy_setopt)             \
  X(curl_easy_strerror)           \
  X(curl_free)                    \
  X(curl_global_init)             \
  X(curl_multi_add_handle)        \
  X(curl_multi_cleanup)           \
  X(curl_multi_info_read)         \
  X(curl_multi_init)              \
  X(curl_multi_perform)           \
  X(curl_multi_poll)              \
  X(curl_multi_remove_handle)     \
  X(curl_multi_setopt)            \
  X(curl_share_cleanup)           \
  X(curl_share_init)              \
  X(curl_share_setopt)            \
  X(curl_slist_append)            \
  X(curl_slist_free_all)          \
  X(curl_url)                     \
  X(curl_url_cleanup)             \
  X(curl_url_get)                 \
  X(curl_url_set)                 \
  X(curl_url_strerror)

struct CurlAPI {
#define X(fn) decltype(&::fn) fn = nullptr;
  VELMORA_CURL_FUNCTIONS(X)
#undef X
};

// The table, opened and initialised on the first call (thread-safe); null when the library cannot
// be loaded, with the reason in CurlLoadError().
const CurlAPI* Curl();

// "libcurl could not be loaded: …" once Curl() has failed.
const std::string& CurlLoadError();

// The table of a library known to be open: only after Curl() returned non-null.
inline const CurlAPI& lib() { return *Curl(); }

// How often GnuTLS, loaded with libcurl's set (for protocols no request here enables), asked the
// program whether to start itself when it was loaded, and was told not to. Starting would set up
// its priorities and algorithms, about 0.8 MiB held for good; code that uses GnuTLS (those
// protocols' own code, GLib's TLS module in the window) calls gnutls_global_init itself.
int GnuTLSStartsSkipped();

}  // namespace velmora::netutil
