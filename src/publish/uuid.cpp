/*
 * Hashes a namespace and a name into a UUID, so the same inputs give the same id with nothing
 * stored.
 */
#include "publish/uuid.h"

#include <openssl/evp.h>

#include <array>

namespace velmora::publish {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UUIDv5(std::string_view ns, std::string_view name) {
  std::array<unsigned char, 16> nsBytes{};
  size_t n = 0;
  for (size_t i = 0; i < ns.size(); ++i) {
    // Dashes are skipped wherever they stand; what counts is exactly 32 hex digits.
    if (ns[i] == '-') continue;
    if (n >= 32) return {};
    int v = hexValue(ns[i]);
    if (v < 0) return {};
    // The first digit of a pair fills the high half, the second is or-ed in: "6b" gives 0x60, then
    // 0x6b.
    if (n % 2 == 0) nsBytes[n / 2] = static_cast<unsigned char>(v << 4);
    else nsBytes[n / 2] |= static_cast<unsigned char>(v);
    ++n;
  }
  if (n != 32) return {};

  std::string input(reinterpret_cast<const char*>(nsBytes.data()), nsBytes.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len < 16) return {};
  // The low four bits of the digest byte stay: 0xa7 becomes 0x57.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters with the 32
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string WorkKey(std::string_view runID) {
  return UUIDv5(kURLNamespace, "velmora-run:" + std::string(runID));
}

}  // namespace velmora::publish
