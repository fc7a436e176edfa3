/*
 * Answers package lookups from version maps that are read at request time, so each package needs
 * its metadata routes only once, at its first Publish. Publish packs the files, updates the maps
 * under the mutex and adds a download route whose address the metadata reply names. Plugin
 * packages go through the same path.
 */
#include "support/fake_npm_registry.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmora::testing {

std::string PluginPackageJSON(const std::string& id, const std::string& version, const std::string& name) {
  nlohmann::ordered_json j = {
      {"name", name.empty() ? id : name},
      {"version", version},
      {"description", "测试插件 " + id},
      {"velmora", {{"id", id}, {"name", "插件 " + id}}},
  };
  return j.dump();
}

FakeNpmRegistry::FakeNpmRegistry() = default;

void FakeNpmRegistry::route(const std::string& name) {
  // Scoped names travel as @scope%2Fpkg; the fake answers both spellings.
  std::string escaped = name;
  // The server matches undecoded paths, so "@a/b" also needs a route for "@a%2Fb".
  if (auto slash = escaped.find('/'); slash != std::string::npos) escaped.replace(slash, 1, "%2F");
  for (const std::string& n : {name, escaped}) {
    http.Handle("GET", "/" + n + "/*", [this, name, n](const RecordedRequest& r) {
      // Drops the slashes around the name as well: for "demo", six characters of "/demo/1.0.0" go,
      // leaving "1.0.0".
      std::string ver = r.path.substr(n.size() + 2);
      std::lock_guard<std::mutex> lk(mu_);
      if (ver == "latest") ver = latest_[name];
      auto& versions = tarballs_[name];
      if (!versions.count(ver)) return FakeReply::Json(R"({"error":"not found"})", 404);
      nlohmann::json j = {{"name", name},
                          {"version", ver},
                          {"dist", {{"tarball", http.URL() + "/-/" + std::to_string(std::hash<std::string>{}(name)) + "-" + ver + ".tgz"}}}};
      return FakeReply::Json(j.dump());
    });
  }
}

void FakeNpmRegistry::Publish(const std::string& name, const std::string& version, std::vector<TarEntry> files) {
  std::vector<TarEntry> entries;
  for (auto& f : files) {
    // The entries arrive by value, so their names can be changed and their contents moved.
    f.name = "package/" + f.name;
    entries.push_back(std::move(f));
  }
  std::string tgz = MakeTarGz(entries);
  bool first;
  {
    std::lock_guard<std::mutex> lk(mu_);
    first = tarballs_.find(name) == tarballs_.end();
    tarballs_[name][version] = tgz;
    // The version published last becomes the latest, even if its number is lower.
    latest_[name] = version;
  }
  // This path must be built exactly as the tarball address in route. Hashing the name keeps the
  // slash of a scoped name out of it.
  http.Reply("GET", "/-/" + std::to_string(std::hash<std::string>{}(name)) + "-" + version + ".tgz",
             FakeReply::Bytes(tgz, "application/octet-stream"));
  if (first) route(name);
}

void FakeNpmRegistry::PublishPlugin(const std::string& name, const std::string& id, const std::string& version) {
  Publish(name, version, {{"package.json", PluginPackageJSON(id, version, name)},
                          {"index.html", "<!doctype html><p>" + id + " " + version + "</p>"}});
}

std::string FakeNpmRegistry::ServeIndex(const std::string& path, const std::string& body) {
  http.Reply("GET", path, FakeReply::Json(body));
  return http.URL() + path;
}

}  // namespace velmora::testing
