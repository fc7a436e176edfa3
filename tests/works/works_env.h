// The works tests' shared pieces: a running server on port 0 over a fresh database and works
// folder in the test process's data root, requests over the socket, seeded runs with real files,
// and a host that records what it was asked to do.
#pragma once

// Seeds are written with designated initializers that name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "platform/host.h"
#include "server/server.h"
#include "store/store.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// A 4 × 3 PNG with transparency and a 1000 × 10 opaque PNG.
std::string SmallPNG();
std::string WidePNG();

class RecordingHost : public platform::NopHost {
 public:
  base::Status CopyImage(const std::string& p) override {
    std::lock_guard<std::mutex> l(mu);
    copied.push_back(p);
    return {};
  }
  base::Status OpenPath(const std::string& p) override {
    std::lock_guard<std::mutex> l(mu);
    opened.push_back(p);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> copied, opened;
};

struct Answer {
  int status = 0;
  base::Json body;
};

struct SeedImage {
  std::string status = "done";
  bool file = true;  // write the picture file for a done image
  std::string meta;
};

struct SeedRun {
  std::string title = "小猫";
  std::string mode = "single";
  std::string status = "done";
  std::string groupId;
  bool starred = false;
  std::string publishedWorkId;
  std::string createdAt;
  std::vector<SeedImage> images = {SeedImage{}};
  std::string dir;  // empty: <works>/2026-12-26/<id>
};

class WorksServer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Answer call(const std::string& method, const std::string& target, const std::string& body = {});
  Answer call(const std::string& method, const std::string& target, const char* body) {
    return call(method, target, std::string(body));
  }
  Answer call(const std::string& method, const std::string& target, const base::Json& body) {
    return call(method, target, body.dump());
  }
  store::Run seed(const SeedRun& spec);
  // Events sent since the last call, as {"type", "data"} objects.
  std::vector<base::Json> events();

  fs::path works;  // the works folder of this test
  fs::path scratch;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<server::Hub::Subscriber> sub;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  int port = 0;
};

}  // namespace velmora::testing
