/*
 * Builds signed update feeds in memory and scripts them onto a local HTTP server. TestSigner makes
 * a new Ed25519 key and signs text bound to a version; FakeReleaseFeed hashes the given bytes, has
 * the checksum list or manifest signed, and registers the results as GET routes. Changes meant to
 * break a signature are applied after signing, so the signature stays genuine while the served
 * text differs. JSON is joined by hand without escaping, so names, tags and versions must not
 * contain quotes or backslashes.
 */
#include "support/fake_release_feed.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/ids.h"

namespace velmora::testing {

struct TestSigner::Impl {
  EVP_PKEY* key = nullptr;
};

TestSigner::TestSigner() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // The && chain stops at the first failure. A throwing constructor never reaches ~TestSigner, so
  // the context has to be freed here before the throw.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("ed25519 keygen failed");
  }
  EVP_PKEY_CTX_free(ctx);
}

TestSigner::~TestSigner() { EVP_PKEY_free(impl_->key); }

std::string TestSigner::PublicKey() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(impl_->key, raw, &len);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string TestSigner::Sign(std::string_view msg) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 hashes internally, so the digest argument must be null, and the message is signed in
  // one call instead of piecewise.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, impl_->key);
  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(md);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

// The version is part of the signed text, so a signature cannot be moved to another version. One
// leading "v" is dropped: "v9.9.9" signs "velmora-update: 9.9.9", a newline, then sums. The
// returned base64 ends with a newline, as a text file would.
std::string TestSigner::SignSums(std::string_view version, std::string_view sums) const {
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  std::string msg = "velmora-update: ";
  msg.append(version);
  msg += '\n';
  msg.append(sums);
  return Sign(msg) + "\n";
}

// Only a reference is kept, so the signer must outlive the feed.
FakeReleaseFeed::FakeReleaseFeed(const TestSigner& signer) : signer_(signer) {}

void FakeReleaseFeed::Publish(const FakeRelease& r) {
  const std::string base = server_.URL() + "/dl/";
  // Each line is hash, two spaces, name. The second entry makes a reader pick its line by asset
  // name instead of taking whatever comes first.
  std::string sums = base::Sha256Hex(r.installer) + "  " + r.assetName + "\n" +
                     base::Sha256Hex("other") + "  velmora-windows-amd64.exe\n";
  std::string sig = signer_.SignSums(r.tag, sums);
  // Comes after signing on purpose: a non-empty suffix changes the served list but not its
  // signature.
  sums += r.sumsSuffix;
  std::string assets = "{\"name\":\"" + r.assetName + "\",\"browser_download_url\":\"" + base + r.assetName +
                       "\",\"size\":" + std::to_string(r.declareSize ? r.installer.size() : 0) + "}";
  if (r.withSums) {
    assets += ",{\"name\":\"SHA256SUMS\",\"browser_download_url\":\"" + base + "SHA256SUMS\",\"size\":" +
              std::to_string(sums.size()) + "}";
  }
  if (r.withSig) {
    assets += ",{\"name\":\"SHA256SUMS.sig\",\"browser_download_url\":\"" + base + "SHA256SUMS.sig\",\"size\":" +
              std::to_string(sig.size()) + "}";
  }
  std::string rel = "{\"tag_name\":\"" + r.tag + "\",\"name\":\"Velmora " + r.tag +
                    "\",\"body\":\"更快的出图\",\"published_at\":\"2026-12-20T08:00:00Z\",\"assets\":[" + assets + "]";
  // 0 leaves the field out altogether, so a release without a rollout limit has no such member.
  if (r.rolloutPercent) rel += ",\"rolloutPercent\":" + std::to_string(r.rolloutPercent);
  rel += r.extraFields + "}";
  // The list and signature routes are registered even when withSums or withSig is false; those
  // flags only remove the entries from the assets.
  server_.Reply("GET", "/latest.json", FakeReply::Json(rel));
  server_.Reply("GET", "/dl/" + r.assetName, FakeReply::Bytes(r.installer, "application/octet-stream"));
  server_.Reply("GET", "/dl/SHA256SUMS", FakeReply::Bytes(sums, "text/plain"));
  server_.Reply("GET", "/dl/SHA256SUMS.sig", FakeReply::Bytes(sig, "text/plain"));
}

void FakeReleaseFeed::PublishPack(const std::string& version, const std::map<std::string, std::string>& files,
                                  const std::string& tamperVersion) {
  std::string list;
  for (const auto& [path, bytes] : files) {
    if (!list.empty()) list += ",";
    list += "{\"path\":\"" + path + "\",\"size\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" +
            base::Sha256Hex(bytes) + "\"}";
    server_.Reply("GET", "/pack/" + path, FakeReply::Bytes(bytes, "application/octet-stream"));
  }
  // Both manifests share the same file list, so with tamperVersion set the served text differs
  // from the signed one in its version alone.
  auto manifest = [&](const std::string& v) {
    return "{\"version\":\"" + v + "\",\"generated_at\":\"2026-12-20T08:00:00Z\",\"files\":[" + list + "]}";
  };
  std::string signedText = manifest(version);
  // The "resources-" prefix keeps pack signatures apart from release ones: pack 1.2 is signed as
  // "resources-1.2", never as "1.2".
  std::string sig = signer_.SignSums("resources-" + version, signedText);
  server_.Reply("GET", "/pack/manifest.json",
                FakeReply::Json(tamperVersion.empty() ? signedText : manifest(tamperVersion)));
  server_.Reply("GET", "/pack/manifest.json.sig", FakeReply::Bytes(sig, "text/plain"));
}

}  // namespace velmora::testing
