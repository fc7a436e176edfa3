#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "base/dynlib.h"

namespace velmora::platform {

namespace {

// libsecret and what it loads (GLib, GIO, GObject, gcrypt, mount, selinux: about 2 MiB
// resident) are opened with the first use of the keyring, not at start: a workbench whose
// secrets live elsewhere, or that has not touched them yet, never carries them.
#define VELMORA_SECRET_FUNCTIONS(X) \
  X(secret_password_store_sync)     \
  X(secret_password_lookup_sync)    \
  X(secret_password_clear_sync)     \
  X(secret_password_free)           \
  X(g_error_free)                   \
  X(g_io_error_quark)               \
  X(g_dbus_error_quark)

struct SecretAPI {
#define X(fn) decltype(&::fn) fn = nullptr;
  VELMORA_SECRET_FUNCTIONS(X)
#undef X
};

std::string g_loadError;

const SecretAPI* openSecret() {
  std::string why;
  void* h = base::OpenLibrary("libsecret-1.so.0", &why);
  if (!h) {
    g_loadError = "secret service: libsecret could not be loaded: " + why;
    return nullptr;
  }
  static SecretAPI t;  // the library stays open for the process
#define X(fn)                                                              \
  if (!base::BindSymbol(h, #fn, &t.fn, &why)) {                            \
    g_loadError = "secret service: libsecret could not be loaded: " + why; \
    return nullptr;                                                        \
  }
  VELMORA_SECRET_FUNCTIONS(X)
#undef X
  return &t;
}

// The opened library, or the error (kind kUnavailable, the no-keyring code) when it cannot be.
base::Result<const SecretAPI*> api() {
  static std::once_flag once;
  static const SecretAPI* loaded = nullptr;
  std::call_once(once, [] { loaded = openSecret(); });
  if (!loaded) return base::Fail(base::Error(g_loadError, base::ErrorKind::kUnavailable, std::string(kNoKeyringCode)));
  return loaded;
}

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.velmora.Client.Secret";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Whether the error says that no keyring answers at all: no session bus (a server, a container,
// an SSH session: "Cannot autolaunch D-Bus without X11 $DISPLAY"), or a bus without a Secret
// Service on it. A keyring that is there but refuses (locked, dismissed prompt) is not this.
bool noKeyring(const SecretAPI& lib, const GError* err) {
  if (!err) return false;
  if (err->domain == lib.g_io_error_quark()) return err->code != G_IO_ERROR_CANCELLED;
  if (err->domain == lib.g_dbus_error_quark()) {
    switch (err->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return true;
      default:
        return false;
    }
  }
  return false;
}

base::Error fromGError(const SecretAPI& lib, std::string_view op, GError* err) {
  std::string msg = fmt::format("secret service {}: {}", op, err && err->message ? err->message : "unknown error");
  const bool absent = noKeyring(lib, err);
  if (err) lib.g_error_free(err);
  if (absent) return base::Error(std::move(msg), base::ErrorKind::kUnavailable, std::string(kNoKeyringCode));
  return base::Error(std::move(msg), base::ErrorKind::kIO);
}

}  // namespace

base::Status SecretServiceStore(std::string_view service, std::string_view key, std::string_view value) {
  auto lib = api();
  if (!lib) return base::Fail(lib.error());
  std::string s(service), k(key), v(value);
  std::string label = s + ":" + k;
  GError* err = nullptr;
  gboolean ok = (*lib)->secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                                  nullptr, &err, "service", s.c_str(), "key", k.c_str(), nullptr);
  if (!ok || err) return base::Fail(fromGError(**lib, "store", err));
  return {};
}

base::Result<std::optional<std::string>> SecretServiceLookup(std::string_view service, std::string_view key) {
  auto lib = api();
  if (!lib) return base::Fail(lib.error());
  std::string s(service), k(key);
  GError* err = nullptr;
  gchar* pw =
      (*lib)->secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "key", k.c_str(), nullptr);
  if (err) {
    if (pw) (*lib)->secret_password_free(pw);
    return base::Fail(fromGError(**lib, "lookup", err));
  }
  if (!pw) return std::optional<std::string>();
  std::string out(pw);
  (*lib)->secret_password_free(pw);
  return std::optional<std::string>(std::move(out));
}

base::Result<bool> SecretServiceClear(std::string_view service, std::string_view key) {
  auto lib = api();
  if (!lib) return base::Fail(lib.error());
  std::string s(service), k(key);
  GError* err = nullptr;
  gboolean removed =
      (*lib)->secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "key", k.c_str(), nullptr);
  if (err) return base::Fail(fromGError(**lib, "clear", err));
  return removed != FALSE;
}

}  // namespace velmora::platform
