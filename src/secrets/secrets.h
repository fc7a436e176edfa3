// The workbench's few secrets (the web-service sign-in token, providers' API keys), kept out of
// the settings file: in the desktop keyring (Secret Service), or only in this process's memory
// when VELMORA_SECRETS is exactly "memory". There is never a clear-text file.
//
// Keys in use: "site-token", and "provider:" + provider id. Keys are case-sensitive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::secrets {

// Every keyring entry carries this service name.
inline constexpr std::string_view kService = "velmora-client";
// Largest value the keyring accepts; larger ones fail with "data passed to Set was too big".
inline constexpr size_t kMaxValueBytes = 2560;

// The error of Get for a key that holds nothing: "secret not found", kind kNotFound.
const base::Error& ErrNotFound();
bool IsNotFound(const base::Error& e);

base::Status Set(std::string_view key, std::string_view value);
// The value; ErrNotFound when none is stored; any other keyring failure as it comes.
base::Result<std::string> Get(std::string_view key);
// Removes the entry; a missing entry is no error.
base::Status Delete(std::string_view key);

// True when this call would use the in-memory store (read from the environment on every call).
bool MemoryMode();

// Every value this process has stored or read here (a secret that may turn up in an error text,
// say a provider echoing its key), for the scrubbing of reports that leave the machine.
std::vector<std::string> KnownValues();

}  // namespace velmora::secrets
