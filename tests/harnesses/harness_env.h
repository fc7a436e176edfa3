// A clean machine for discovery tests: HOME and PATH point into a temporary folder and every
// installer variable that discovery reads is cleared for the test's life.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harnesses/discover.h"
#include "support/fake_tools.h"
#include "support/tempdir.h"

namespace velmora::harnesses::test {

class HarnessEnv {
 public:
  // Variables are set first and Rescan comes last, so no answer cached under the previous
  // environment or readers survives into the test.
  explicit HarnessEnv(bool isolate = true) {
    for (const char* v : {"XDG_DATA_HOME", "LOCALAPPDATA", "NPM_CONFIG_PREFIX", "npm_config_prefix", "BUN_INSTALL",
                          "VOLTA_HOME", "PNPM_HOME", "MISE_DATA_DIR", "FNM_DIR", "NVM_BIN", "NVM_DIR",
                          "HOMEBREW_PREFIX", "CARGO_HOME", "GOPATH", "DSH_HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME",
                          "OPENCODE_CONFIG_DIR", "GEMINI_CLI_HOME", "HERMES_HOME", "PI_CODING_AGENT_DIR", "PATHEXT"}) {
      // nullopt unsets the variable. The guard stays in envs_, because destroying it would end the
      // override.
      envs_.push_back(std::make_unique<testing::ScopedEnv>(v, std::nullopt));
    }
    home_ = (tmp_.path() / "home").string();
    std::filesystem::create_directories(home_);
    envs_.push_back(std::make_unique<testing::ScopedEnv>("HOME", home_));
    envs_.push_back(std::make_unique<testing::ScopedEnv>(
        "VELMORA_HARNESS_TEST_ISOLATE", isolate ? std::optional<std::string>("1") : std::nullopt));
    // With no folders given, PATH names one that does not exist, so the machine's real tools stay
    // out of reach.
    SetPath({});
    SetLoginPathReader(nullptr);
    SetUninstallReader(nullptr);
    Rescan();
  }
  // Injected readers often capture a test's local variables, so they must be removed here. Members
  // go afterwards in reverse order: PATH and the other variables are restored before tmp_ deletes
  // the folder.
  ~HarnessEnv() {
    SetLoginPathReader(nullptr);
    SetUninstallReader(nullptr);
    Rescan();
  }

  const std::string& home() const { return home_; }
  // Creates the folder if needed and returns its full path, so repeated calls with the same name
  // are fine.
  std::string Dir(const std::string& rel) const {
    auto p = tmp_.path() / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }
  // Replaces PATH with the given folders.
  void SetPath(const std::vector<std::string>& dirs) {
    std::string v;
    // {"/a", "/b"} becomes "/a:/b"; entries are joined as given, so tests can pass blank or
    // relative ones.
    for (const auto& d : dirs) v += (v.empty() ? "" : ":") + d;
    path_.reset();  // restore first, so the saved value is always the original PATH
    path_ = std::make_unique<testing::ScopedEnv>("PATH", v.empty() ? std::string("/nonexistent-velmora") : v);
  }
  // Creates the folder too, so a test can name one that it has not made yet.
  std::string Tool(const std::string& dirRel, const std::string& name, const std::string& body = "exit 0\n") const {
    return testing::WriteFakeTool(Dir(dirRel), name, body).string();
  }
  void Set(const std::string& name, const std::string& value) {
    // The override lasts until the fixture is destroyed, not just for the calling block.
    envs_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }
  const testing::TempDir& tmp() const { return tmp_; }

 private:
  testing::TempDir tmp_;
  std::string home_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> envs_;
  std::unique_ptr<testing::ScopedEnv> path_;
};

}  // namespace velmora::harnesses::test
