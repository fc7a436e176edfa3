// A gallery market and pack host on 127.0.0.1: an index.json listing the packs added, their gallery
// JSON files or ZIP archives, their pictures, and oversize or slow answers on demand. Downloads reach it through
// GuardedLoopbackClient (fake_code_host.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_http.h"
#include "support/zip_writer.h"

namespace velmora::testing {

class FakeGalleryMarket {
 public:
  // Adds a pack to the index: its gallery JSON is served at /packs/<id>.json; returns that address.
  std::string AddPack(const std::string& id, const std::string& name, const base::Json& gallery,
                      const std::vector<std::string>& categories = {}, const std::string& version = "1.0.0");
  // Changes the version the index lists for a pack added before (Publish again to serve it).
  void SetVersion(const std::string& id, const std::string& version);
  // Adds a pack served as a ZIP archive at /packs/<id>.zip (source type "zip"); returns that address.
  std::string AddZipPack(const std::string& id, const std::string& name, const std::vector<ZipEntry>& entries,
                         const std::string& version = "1.0.0");
  // A picture at /img/<path>; returns its address.
  std::string AddPicture(const std::string& path, std::string bytes, std::string contentType = "image/png");
  // Writes index.json from the packs added so far (title as given).
  void Publish(const std::string& title = "测试图库市场");
  std::string IndexURL() const { return http.URL() + "/index.json"; }
  // A body of n bytes, or an answer held back for delay.
  std::string Oversize(const std::string& path, size_t n);
  std::string Slow(const std::string& path, std::string body, std::chrono::milliseconds delay);

  FakeHttpServer http;

 private:
  base::Json packs_ = base::Json::array();
};

}  // namespace velmora::testing
