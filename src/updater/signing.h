// The signed checksum list every update step trusts: "SHA256SUMS" with an Ed25519 signature
// over a fixed prefix, the version and the list's bytes. The resource-pack manifest is signed
// the same way (version "resources-" + the pack version).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::updater {

// Signed texts begin with this (16 ASCII characters ending in a blank); the release pipeline
// signs with the same prefix.
inline constexpr std::string_view kSignedPrefix = "velmora-update: ";

// Verifies sig (base64 text) over prefix + version (one leading "v" dropped) + "\n" + sums with
// the public key (base64 of 32 bytes) and returns the list as file name → lower-case hex.
base::Result<std::map<std::string, std::string>> VerifySums(std::string_view version, std::string_view sums,
                                                            std::string_view sig, std::string_view publicKey);
// The "hash  name" lines of a checksum list (a leading "*" of the name dropped; later lines win).
std::map<std::string, std::string> ParseSums(std::string_view sums);

// SHA-256 of a whole file as lower-case hex; empty when it cannot be read.
std::string FileSHA256(const std::string& path);
// Whether the file's SHA-256 equals expected (trimmed, any case); false for a blank expectation
// or an unreadable file.
bool fileSHA256Matches(const std::string& path, std::string_view expected);

}  // namespace velmora::updater
