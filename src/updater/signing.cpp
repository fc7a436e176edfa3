/*
 * Checks that a checksum list carries a valid signature and that files on disk match a hash.
 * VerifySums decodes the key and signature, rebuilds the signed message and parses the list only
 * after the signature holds, so callers get no entries from an unverified list.
 */
#include "updater/signing.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "base/ids.h"
#include "base/strings.h"
#include "updater/version.h"

namespace velmora::updater {

namespace {

constexpr size_t kMaxSumsLine = 64 * 1024;

// Ed25519 takes the whole message in one call and hashes internally, hence the null digest. Only a
// result of exactly 1 is a match, since OpenSSL reports failures as 0 or negative values.
bool ed25519Verify(const std::string& key, const std::string& sig, const std::string& msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace

std::map<std::string, std::string> ParseSums(std::string_view sums) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < sums.size()) {
    size_t end = sums.find('\n', pos);
    if (end == std::string_view::npos) end = sums.size();
    std::string_view line = sums.substr(pos, end - pos);
    // An overlong line ends the parsing: entries before it are kept, and it and the rest are
    // dropped.
    if (line.size() > kMaxSumsLine) break;
    pos = end + 1;
    auto f = base::Fields(line);
    if (f.size() != 2) continue;
    std::string name = f[1];
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    out[name] = base::AsciiLower(f[0]);
  }
  return out;
}

base::Result<std::map<std::string, std::string>> VerifySums(std::string_view version, std::string_view sums,
                                                            std::string_view sig, std::string_view publicKey) {
  if (publicKey.empty()) return base::Fail("此版本未内置更新公钥，不能自动更新");
  std::string key;
  if (!base::Base64Decode(base::TrimSpace(publicKey), &key) || key.size() != 32) return base::Fail("更新公钥无效");
  std::string rawSig;
  if (!base::Base64Decode(base::TrimSpace(sig), &rawSig) || rawSig.size() != 64) return base::Fail("签名格式无效");
  // The version is part of the signed bytes, so a list signed for one release fails for another.
  // The list goes in byte for byte, untrimmed.
  std::string msg(kSignedPrefix);
  msg += TrimV(version);
  msg += '\n';
  msg.append(sums);
  if (!ed25519Verify(key, rawSig, msg)) return base::Fail("签名校验失败，已拒绝此更新");
  return ParseSums(sums);
}

std::string FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return {};
  std::string buf(64 * 1024, '\0');
  // The last read is usually short and sets the fail bit together with eof, so its bytes must be
  // hashed before the loop tests the stream. Afterwards bad() tells a real read error from the end
  // of the file.
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) EVP_DigestUpdate(md.get(), buf.data(), size_t(n));
  }
  if (in.bad()) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return {};
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

bool fileSHA256Matches(const std::string& path, std::string_view expected) {
  std::string want(base::TrimSpace(expected));
  if (want.empty()) return false;
  std::string got = FileSHA256(path);
  return !got.empty() && base::EqualFold(got, want);
}

}  // namespace velmora::updater
