// The workbench's few secrets (the web-service sign-in token, providers' API keys), kept out of
// the settings file. Where they live is chosen by VELMORA_SECRETS, read on every call:
//   unset or anything else: the desktop keyring (Secret Service);
//   exactly "memory": only this process's memory (tests);
//   exactly "file": one file, <data root>/secrets.json, mode 0600, for machines without a
//   keyring (servers, containers, SSH sessions). Only ever used when asked for: a keyring that
//   cannot be reached is reported (KeyringUnavailable), never replaced by the file.
//
// Keys in use: "site-token", and "provider:" + provider id. Keys are case-sensitive.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::secrets {

// Every keyring entry carries this service name.
inline constexpr std::string_view kService = "velmora-client";
// Largest value the keyring accepts; larger ones fail with "data passed to Set was too big".
inline constexpr size_t kMaxValueBytes = 2560;
// Name of the key file below the data root in file mode.
inline constexpr std::string_view kFileName = "secrets.json";
// Code of the error given when no keyring can be reached (kind kUnavailable); its message says
// so in Chinese and names the file store as the way out.
inline constexpr std::string_view kKeyringUnavailableCode = "keyring_unavailable";

// The error of Get for a key that holds nothing: "secret not found", kind kNotFound.
const base::Error& ErrNotFound();
bool IsNotFound(const base::Error& e);

base::Status Set(std::string_view key, std::string_view value);
// The value; ErrNotFound when none is stored; any other store failure as it comes.
base::Result<std::string> Get(std::string_view key);
// Removes the entry; a missing entry is no error.
base::Status Delete(std::string_view key);

// True when this call would use the in-memory store (read from the environment on every call).
bool MemoryMode();
// True when this call would use the key file (VELMORA_SECRETS exactly "file").
bool FileMode();

// Every value this process has stored or read here (a secret that may turn up in an error text,
// say a provider echoing its key), for the scrubbing of reports that leave the machine.
std::vector<std::string> KnownValues();

// The key file: a JSON object from key to value. Every change rewrites the whole file through a
// temporary (created 0600) and a rename, so a crash leaves the old or the new file, never a
// mixture. Errors name the file, never a value.
class FileStore {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}
  base::Status Set(std::string_view key, std::string_view value);
  base::Result<std::string> Get(std::string_view key);
  base::Status Delete(std::string_view key);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mu_;
};

}  // namespace velmora::secrets
