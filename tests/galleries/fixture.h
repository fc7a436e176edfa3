// Small pieces the gallery tests share: a picture, gallery files written into a folder, and a
// guarded client that may reach the loopback fakes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "netutil/http.h"
#include "support/fake_code_host.h"
#include "support/fake_provider.h"
#include "support/tempdir.h"

namespace velmora::testing {

inline std::string Png() { return FakeProvider::PNG(); }

inline void WriteGallery(const TempDir& dir, const std::string& rel, const base::Json& j) {
  dir.Write(rel, base::Marshal(j));
}

inline std::shared_ptr<netutil::Client> LoopbackClient() {
  return GuardedLoopbackClient(std::chrono::seconds(10), int64_t(25) << 20);
}

}  // namespace velmora::testing
