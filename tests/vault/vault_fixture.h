// A sample vault in a temporary folder with an in-memory settings record and metadata store.
#pragma once

#include <map>

#include "support/tempdir.h"
#include "vault/roots.h"

namespace velmora::testing {

struct VaultFixture {
  TempDir tmp;
  vault::VaultConfig cfg;
  std::map<std::string, std::pair<std::string, std::string>> meta;  // id → (name, data)
  // Paths passed to openPath, in call order; the fixture records them and launches nothing.
  std::vector<std::string> opened;

  // Only the vault folder is created. worksDir is just a path at first, so a test can see whether
  // the code under test makes it.
  VaultFixture() {
    std::filesystem::create_directories(tmp / "vault");
    cfg.activeDir = (tmp / "vault").string();
    cfg.worksDir = (tmp / "works").string();
  }
  std::filesystem::path root() const { return tmp / "vault"; }
  std::filesystem::path Write(const std::string& rel, const std::string& content) const {
    return tmp.Write("vault/" + rel, content);
  }
  std::string Read(const std::string& rel) const { return ReadAll(root() / rel); }

  // The callbacks capture this, so the fixture must outlive the returned environment and stay in
  // place. Changes a test makes to cfg or meta later show up in environments already handed out.
  vault::VaultEnv env() {
    vault::VaultEnv e;
    e.config = [this] { return cfg; };
    e.updateConfig = [this](const std::function<void(vault::VaultConfig&)>& fn) -> base::Status {
      // fn edits a copy that is stored once it returns, so reading the config from inside fn still
      // gives the old values.
      vault::VaultConfig c = cfg;
      fn(c);
      cfg = c;
      return {};
    };
    e.getMeta = [this](const std::string& id) -> std::optional<std::string> {
      auto it = meta.find(id);
      if (it == meta.end()) return std::nullopt;
      // Gives back the data only; the stored name is for tests that look into meta directly.
      return it->second.second;
    };
    e.putMeta = [this](const std::string& id, const std::string& name, const std::string& data) {
      meta[id] = {name, data};
    };
    e.deleteMeta = [this](const std::string& id) { meta.erase(id); };
    e.openPath = [this](const std::string& p) -> base::Status {
      opened.push_back(p);
      return {};
    };
    return e;
  }
};

}  // namespace velmora::testing
