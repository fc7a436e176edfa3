#include "base/ids.h"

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
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view d, const char* alpha, bool pad) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < d.size(); i += 3) {
    uint32_t v = (uint8_t(d[i]) << 16) | (uint8_t(d[i + 1]) << 8) | uint8_t(d[i + 2]);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  if (i < d.size()) {
    uint32_t v = uint8_t(d[i]) << 16;
    if (i + 1 < d.size()) v |= uint8_t(d[i + 1]) << 8;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (i + 1 < d.size()) out.push_back(alpha[(v >> 6) & 63]);
    else if (pad) out.push_back('=');
    if (pad) out.push_back('=');
  }
  return out;
}

bool decode(std::string_view in, std::string* out, bool url) {
  int8_t table[256];
  for (auto& t : table) t = -1;
  const char* alpha = url ? kURL : kStd;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return false;
  std::string res;
  res.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int8_t v = table[c];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      res.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  *out = std::move(res);
  return true;
}
}  // namespace

std::string Base64Encode(std::string_view d) { return encode(d, kStd, true); }
std::string Base64URLEncode(std::string_view d, bool pad) { return encode(d, kURL, pad); }
bool Base64Decode(std::string_view in, std::string* out) { return decode(in, out, false); }
bool Base64URLDecode(std::string_view in, std::string* out) { return decode(in, out, true); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace velmora::base
