// Release feeds, the resource-pack manifest and the signed checksum lists. For the checksums the
// input is signed with a key of this process: the signature verifies and gives the list as
// ParseSums reads it, and any changed byte of the list makes it fail.
#include <openssl/evp.h>

#include "base/json.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "updater/pack.h"
#include "updater/records.h"
#include "updater/rollout.h"
#include "updater/signing.h"
#include "updater/version.h"

namespace velmora::fuzz {

namespace {

// EVP_EncodeBlock writes four characters for every started group of three bytes, then a NUL, which
// the extra byte makes room for. For a 64-byte signature the buffer is 4 * 22 + 1 = 89 bytes and
// the call returns 88; the resize then drops the NUL.
std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

// An Ed25519 key pair made at construction. The public half is kept in base64, the form in which
// VerifySums receives it, and Sign returns its signatures in base64 as well.
struct Signer {
  EVP_PKEY* key = nullptr;
  std::string publicKey;
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    FUZZ_CHECK(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1, "keygen");
    EVP_PKEY_CTX_free(ctx);
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    publicKey = b64(std::string_view(reinterpret_cast<char*>(pub), len));
  }
  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 hashes internally, so the digest argument stays null and the whole message goes
    // through the one-shot call.
    FUZZ_CHECK(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                   EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1,
               "sign");
    EVP_MD_CTX_free(md);
    return b64(std::string_view(reinterpret_cast<char*>(sig), len));
  }
};

// Signs the list for this version, then checks that the signature is accepted, that the result
// equals the parsed list, and that a one-byte change is refused. The signer is static, so the key
// is generated once and reused by later inputs.
void sums(std::string_view version, std::string_view list, uint8_t flip) {
  static Signer signer;
  std::string v(version);
  // The signed message holds the version without a leading "v", while VerifySums gets it as it
  // came: "v1.2.3" and "1.2.3" are signed alike and both must verify.
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  std::string sig = signer.Sign(std::string(updater::kSignedPrefix) + v + "\n" + std::string(list));
  auto got = updater::VerifySums(version, list, sig, signer.publicKey);
  FUZZ_CHECK(got.has_value(), "a good signature was refused: " + (got ? "" : got.error().message()));
  FUZZ_CHECK(*got == updater::ParseSums(list), "verified list differs from the parsed one");
  if (!list.empty()) {
    std::string changed(list);
    // The XOR flips one bit, so the chosen byte is certain to differ. With flip 200 and a list of
    // 30 bytes, byte 200 % 30 = 20 changes. An empty list has no byte to change and would make the
    // remainder divide by zero, hence the test above.
    changed[flip % changed.size()] ^= 0x20;
    FUZZ_CHECK(!updater::VerifySums(version, changed, sig, signer.publicKey).has_value(), "a changed list verified");
  }
  (void)updater::VerifySums(version, list, list.substr(0, 120), signer.publicKey);  // junk as the signature
}

}  // namespace

// The first byte selects the path by its low bits: bit 0 set takes the checksum lists, otherwise
// bit 1 set takes the pack manifest, otherwise a release is read. So 3 goes to the checksums, 2 to
// the manifest and 4 to the release.
int FuzzReleaseFeed(const uint8_t* data, size_t size) {
  Input in(data, size);
  uint8_t mode = in.Byte();
  if (mode & 1) {
    uint8_t flip = in.Byte();
    std::string_view version = in.Text(32);
    sums(version, in.Rest(), flip);
    return 0;
  }
  auto j = base::ParseJSON(in.Rest());
  if (!j) return 0;
  if (mode & 2) {
    updater::Manifest m;
    (void)base::DecodeJSON(*j, m);
    return 0;
  }
  updater::Release r;
  if (!base::DecodeJSON(*j, r)) return 0;
  (void)updater::TrimV(r.tag_name);
  (void)updater::Newer(r.tag_name, "1.2.3");
  (void)updater::Newer("1.2.3-beta.1", r.tag_name);
  (void)updater::comparePrerelease(r.tag_name, r.name);
  // The order must be strict, even for tags that are not well-formed versions.
  FUZZ_CHECK(!updater::Newer(r.tag_name, r.tag_name), "a version newer than itself: " + r.tag_name);
  int bucket = updater::RolloutBucket("device-key", r.tag_name);
  FUZZ_CHECK(bucket >= 0 && bucket < 100, "bucket " + std::to_string(bucket));
  (void)updater::EvaluateAutoDownload(r, "device-key", std::chrono::system_clock::now());
  return 0;
}

}  // namespace velmora::fuzz
