#include "support/data_root.h"

#include "support/tempdir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace velmora::testing {

const std::string& TestHome() {
  // Made on first use, so that a static initialiser elsewhere that asks for it first still
  // gets the folder before it reads anything.
  static const std::string home = [] {
    std::string tmpl;
    try {
      tmpl = MakeTestFolder("home-").string();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the test data root: %s\n", e.what());
      std::abort();
    }
    setenv("VELMORA_HOME", tmpl.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
    return tmpl;
  }();
  return home;
}

namespace {
// Runs while the program starts: a test that never asks for the folder still gets it.
[[maybe_unused]] const std::string& g_home = TestHome();
}  // namespace

}  // namespace velmora::testing
