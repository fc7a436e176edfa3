// Ids, tokens and the cryptographic helpers everything shares (OpenSSL underneath).
#pragma once

#include <string>
#include <string_view>

namespace velmora::base {

// prefix_20060102T150405_0123456789ab: prefix, UTC time to the second, 12 hex digits.
std::string NewID(std::string_view prefix);
std::string RandomBytes(size_t n);
// n random bytes as 2n lower-case hex digits.
std::string RandomHex(size_t n);
std::string HexEncode(std::string_view bytes);
std::string Sha256Hex(std::string_view data);
std::string Sha256(std::string_view data);
// Compares secrets without leaking where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data, bool pad = false);
// Standard alphabet; padding optional; returns false on bad input.
bool Base64Decode(std::string_view in, std::string* out);
bool Base64URLDecode(std::string_view in, std::string* out);

// A version-4 UUID in its canonical lower-case text form.
std::string NewUUID();

}  // namespace velmora::base
