#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <string>

namespace velmora::platform {

namespace {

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
bool noKeyring(const GError* err) {
  if (!err) return false;
  if (err->domain == G_IO_ERROR) return err->code != G_IO_ERROR_CANCELLED;
  if (err->domain == G_DBUS_ERROR) {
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

base::Error fromGError(std::string_view op, GError* err) {
  std::string msg = fmt::format("secret service {}: {}", op, err && err->message ? err->message : "unknown error");
  const bool absent = noKeyring(err);
  if (err) g_error_free(err);
  if (absent) return base::Error(std::move(msg), base::ErrorKind::kUnavailable, std::string(kNoKeyringCode));
  return base::Error(std::move(msg), base::ErrorKind::kIO);
}

}  // namespace

base::Status SecretServiceStore(std::string_view service, std::string_view key, std::string_view value) {
  std::string s(service), k(key), v(value);
  std::string label = s + ":" + k;
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &err,
                                           "service", s.c_str(), "key", k.c_str(), nullptr);
  if (!ok || err) return base::Fail(fromGError("store", err));
  return {};
}

base::Result<std::optional<std::string>> SecretServiceLookup(std::string_view service, std::string_view key) {
  std::string s(service), k(key);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "key", k.c_str(), nullptr);
  if (err) {
    if (pw) secret_password_free(pw);
    return base::Fail(fromGError("lookup", err));
  }
  if (!pw) return std::optional<std::string>();
  std::string out(pw);
  secret_password_free(pw);
  return std::optional<std::string>(std::move(out));
}

base::Result<bool> SecretServiceClear(std::string_view service, std::string_view key) {
  std::string s(service), k(key);
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "key", k.c_str(), nullptr);
  if (err) return base::Fail(fromGError("clear", err));
  return removed != FALSE;
}

}  // namespace velmora::platform
