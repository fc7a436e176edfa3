// A stand-in npm registry and plugin market on 127.0.0.1: package metadata at /<name>/<version>
// and /<name>/latest with a dist.tarball on the same server, gzip-compressed tar packages under
// package/ as npm packs them, and market index files (format 1) at any path.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http.h"
#include "support/zip_writer.h"

namespace velmora::testing {

// The package.json of a minimal own-format plugin (no page, so it needs no other file).
std::string PluginPackageJSON(const std::string& id, const std::string& version, const std::string& name = "");

class FakeNpmRegistry {
 public:
  FakeNpmRegistry();
  // Publishes name@version (files under package/) and makes it "latest".
  void Publish(const std::string& name, const std::string& version, std::vector<TarEntry> files);
  // A plugin package: package/package.json and package/index.html.
  void PublishPlugin(const std::string& name, const std::string& id, const std::string& version);
  // Serves a market index (the body as given) at path and returns its address.
  std::string ServeIndex(const std::string& path, const std::string& body);
  std::string URL() const { return http.URL(); }

  FakeHttpServer http;

 private:
  void route(const std::string& name);
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> tarballs_;  // name -> version -> bytes
  std::map<std::string, std::string> latest_;
};

}  // namespace velmora::testing
