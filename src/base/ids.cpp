/*
 * Turns random bytes, digests and arbitrary data into text that can be stored or sent. Ids and
 * UUIDs draw from the one OpenSSL random source and pass through the same hex encoder, so a
 * failure of that source surfaces as an exception from each of them. The Base64 functions are thin
 * wrappers that pick an alphabet and padding for one shared encoder and one shared decoder. No
 * state is kept here between calls.
 */
#include "base/ids.h"

#include <cctype>
#include <chrono>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/timeutil.h"

namespace velmora::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a working random source no token can be trusted.
    throw std::runtime_error("random source failed");
  }
  return out;
}

std::string HexEncode(std::string_view b) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // The unsigned type keeps the shift within 0 to 15: byte 0xAF gives index 10, then 15, written
  // "af".
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string NewID(std::string_view prefix) {
  std::string out(prefix);
  out += "_";
  out += CompactUTC(std::chrono::system_clock::now());
  out += "_";
  out += RandomHex(6);
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // The explicit length matters, since a digest may contain zero bytes that would end a C string
  // early.
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so unequal lengths must be settled first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// OpenSSL does the standard alphabet with padding; the URL alphabet and the optional padding
// are a translation around it.
std::string encode(std::string_view d, bool url, bool pad) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends: 4 input bytes need 8 characters
  // plus 1, and the resize to n drops it.
  std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
  out.resize(static_cast<size_t>(n));
  if (url) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

bool inAlphabet(unsigned char c, bool url) {
  if (std::isalnum(c)) return true;
  return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// Padding is optional; anything outside the alphabet (white space included) is refused, which
// EVP_DecodeBlock alone would let through.
bool decode(std::string_view in, std::string* out, bool url) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One leftover character carries only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  std::string text;
  text.reserve(in.size() + 3);
  for (unsigned char c : in) {
    // Checked before translation, so "+" and "/" are refused in URL text instead of passing as
    // already translated.
    if (!inAlphabet(c, url)) return false;
    text.push_back(url ? (c == '-' ? '+' : c == '_' ? '/' : static_cast<char>(c)) : static_cast<char>(c));
  }
  size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string res(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(res.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ" becomes "QQ==", decodes to 3 bytes, and
  // taking off 2 leaves the single byte "A".
  res.resize(static_cast<size_t>(n) - pad);
  *out = std::move(res);
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view d) { return encode(d, false, true); }
std::string Base64URLEncode(std::string_view d, bool pad) { return encode(d, true, pad); }
bool Base64Decode(std::string_view in, std::string* out) { return decode(in, out, false); }
bool Base64URLDecode(std::string_view in, std::string* out) { return decode(in, out, true); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The high nibble becomes the version and the low one stays random: 0xAB turns into 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard variant, so this group starts with 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace velmora::base
