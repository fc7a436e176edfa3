// libcurl, opened at run time with the first address parsed or request made, and closed again
// once the network has been quiet for a while.
//
// libcurl and what it loads (TLS, Kerberos, LDAP, SSH, IDN: some twenty libraries, about 3 MiB
// resident) are most of what an idle workbench would otherwise carry. Its functions are called
// through this table, filled from the library the headers describe each time it is opened;
// curl_global_init runs with the opening and curl_global_cleanup with the closing.
//
// Every call into the library happens while a CurlUse lasts. When no use has lasted for
// kCurlQuietBeforeClose, a watcher first asks the holders of idle handles (a transport's pool of
// live connections) to let them go, then closes the library if nothing uses it any more. The next
// use opens it again (a few milliseconds).
#pragma once

#include <curl/curl.h>

#include <chrono>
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
  X(curl_global_cleanup)          \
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

// A use of the library: opens it when it is closed (thread-safe) and keeps it open while this
// object lives. False when the library cannot be loaded, with the reason in CurlLoadError().
class CurlUse {
 public:
  // A call's use marks the network busy until it ends; a holder's (a pool keeping handles
  // between calls) does not, so that what it keeps can be let go once calls stop.
  enum class Kind { kCall, kHold };
  explicit CurlUse(Kind kind = Kind::kCall);
  ~CurlUse();
  CurlUse(const CurlUse&) = delete;
  CurlUse& operator=(const CurlUse&) = delete;

  explicit operator bool() const { return open_; }

 private:
  bool open_;
  Kind kind_;
};

// "libcurl could not be loaded: …" once a CurlUse has failed.
const std::string& CurlLoadError();

// The table of the open library: only while a CurlUse lasts.
const CurlAPI& lib();

// How long no use may have lasted (the end of the last one) before the library is closed: the
// age past which a pooled connection is not reused anyway (CURLOPT_MAXAGE_CONN is 90 s).
inline constexpr std::chrono::seconds kCurlQuietBeforeClose{90};

// What keeps handles (and a CurlUse for them) between calls: asked, before the library closes,
// to let go of those unused for at least quiet. Called without any lock of the library's held.
class CurlIdleHolder {
 public:
  virtual void DropIdleFor(std::chrono::steady_clock::duration quiet) = 0;

 protected:
  ~CurlIdleHolder() = default;
};
void AddCurlIdleHolder(CurlIdleHolder* h);
// Returns once no call of the watcher's into h is running.
void RemoveCurlIdleHolder(CurlIdleHolder* h);

// What the watcher does: asks the holders to let go of handles unused for quiet, then closes the
// library when no use is left and none ended within quiet. True when the library is closed
// (or was). Tests call it with a quiet of zero.
bool CloseCurlIfQuiet(std::chrono::steady_clock::duration quiet);
// Whether the library is open now.
bool CurlOpen();

// How often GnuTLS, loaded with libcurl's set (for protocols no request here enables), asked the
// program whether to start itself when it was loaded, and was told not to. Starting would set up
// its priorities and algorithms, about 0.8 MiB held for good; code that uses GnuTLS (those
// protocols' own code, GLib's TLS module in the window) calls gnutls_global_init itself.
int GnuTLSStartsSkipped();

}  // namespace velmora::netutil
