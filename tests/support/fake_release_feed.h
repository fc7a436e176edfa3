// A release feed on 127.0.0.1 for updater tests: a test key pair that the tests make, a release
// JSON naming an installer, "SHA256SUMS" and its signature, and a signed resource-pack manifest
// with its files, all signed the way the release pipeline signs them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/fake_http.h"

namespace velmora::testing {

// A fresh Ed25519 key pair.
class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The public key as base64 of its 32 bytes.
  std::string PublicKey() const;
  // base64 of the 64-byte signature over msg.
  std::string Sign(std::string_view msg) const;
  // The signature file of a checksum list (or manifest) of that version.
  std::string SignSums(std::string_view version, std::string_view sums) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct FakeRelease {
  std::string tag = "v9.9.9";
  std::string installer = "new build";  // the installer's bytes
  std::string assetName = "velmora-linux-amd64";
  bool withSums = true;
  bool withSig = true;
  bool declareSize = true;  // the asset's size field (0 when false)
  int64_t rolloutPercent = 0;
  std::string extraFields;  // raw JSON members appended to the release (",\"spreadHours\":0")
  // Changes the served checksum list after signing (to test a broken signature).
  std::string sumsSuffix;
};

class FakeReleaseFeed {
 public:
  explicit FakeReleaseFeed(const TestSigner& signer);

  // Serves the release at FeedURL() with its files under /dl/.
  void Publish(const FakeRelease& r);
  // Serves a signed pack manifest (path → bytes) at PackBase(); version is the pack's.
  void PublishPack(const std::string& version, const std::map<std::string, std::string>& files,
                   const std::string& tamperVersion = {});

  std::string FeedURL() const { return server_.URL() + "/latest.json"; }
  std::string PackBase() const { return server_.URL() + "/pack"; }
  FakeHttpServer& server() { return server_; }

 private:
  const TestSigner& signer_;
  FakeHttpServer server_;
};

}  // namespace velmora::testing
