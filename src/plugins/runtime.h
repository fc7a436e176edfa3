// The plugin runtime: the built-in modules (canvas, article) with their life cycle, and the
// community plugins installed in the plugins folder (community.h). One Runtime per process.
//
// Modules declare what they need and provide; Reconcile brings every module to the state the
// settings map `plugins` asks for (a missing key means "on"), keeps a module on while stored items
// depend on it, and rebuilds each module's effective configuration from `pluginConfig`.
//
//     auto rt = std::make_shared<plugins::Runtime>(appdir::Sub("plugins"));
//     rt->Register(canvasManifest);
//     rt->Reconcile(cur.plugins, cur.pluginConfig);
//     for (const auto& st : rt->States()) ...
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "plugins/frame_tokens.h"
#include "plugins/host_env.h"

namespace velmora::plugins {

using base::Json;

// One configurable value of a module's settings schema.
struct Setting {
  std::string key, title, description;
  std::string type;  // "int", "bool", "enum", "string"; anything else is not checked
  std::vector<std::string> enumValues;
  std::optional<int64_t> min, max;
  Json defaultValue;
};
const base::FieldTable<Setting>& JsonTable(const Setting*);

class Ctx;

// The contract of one built-in module.
struct Manifest {
  std::string id, name, desc;
  std::string api;  // empty is taken as "^1"
  std::vector<std::string> requires_, provides;
  bool essential = false;
  std::vector<std::string> pages;
  std::vector<Setting> settings;
  std::function<base::Result<int64_t>()> inUse;       // stored items that depend on the module
  std::function<base::Status(Ctx& ctx)> apply;        // starts the module
};

// What the front end sees of a module.
struct State {
  std::string id, name, desc;
  std::string state = "off";  // "off", "pending", "active", "failed"
  std::string reason;
  bool enabled = false;
  int64_t inUse = 0;
  bool locked = false;
  std::vector<std::string> pages;
  std::vector<Setting> settings;
  Json config = Json::object();
  bool builtin = true;
};
const base::FieldTable<State>& JsonTable(const State*);

// The context of a live module. Its operations take no lock: a module uses them inside apply and
// its dispose operations, which run while the reconcile holds the runtime's mutex.
class Ctx {
 public:
  Ctx(Json config, std::map<std::string, Json>* services) : Config(std::move(config)), services_(services) {}
  Json Config;
  void OnDispose(std::function<void()> fn) { dispose_.push_back(std::move(fn)); }
  void Provide(const std::string& name, Json value);
  // The registry's value for the name, or nothing.
  std::optional<Json> Service(const std::string& name) const;

 private:
  friend class Runtime;
  std::map<std::string, Json>* services_;
  std::vector<std::function<void()>> dispose_;
  std::vector<std::string> provided_;
};

// "^1", "1", "*" or "^1.…" (at least three characters).
bool APICompatible(const std::string& api);

class Runtime {
 public:
  // dir: the community plugins folder.
  explicit Runtime(std::string dir);

  const std::string Dir;
  // Calls that reach other subsystems (planning, galleries); set by the process entry.
  HostEnv Env;
  // The tokens of plugin frames.
  FrameTokens Frames;

  // Adds a module; a second manifest with the same id is a programming error (aborts).
  void Register(Manifest m);
  // Brings every module to its wanted state (see the header comment); the whole run holds mu_.
  void Reconcile(const std::map<std::string, bool>& enabled, const std::map<std::string, Json>& config);
  // Copies of the states of every module a reconcile has seen, in registration order.
  std::vector<State> States() const;
  Json StatesJSON() const;
  bool Active(const std::string& id) const;
  bool Has(const std::string& id) const;
  // Refuses to switch off a module whose stored items still depend on it.
  base::Status CanDisable(const std::string& id) const;
  // Checks a proposed configuration against the module's schema; answers the declared keys only.
  base::Result<Json> ValidateConfig(const std::string& id, const Json& config) const;

 private:
  void dispose(const std::string& id);
  base::Status safeApply(const Manifest& m, Ctx& ctx);

  mutable std::mutex mu_;
  std::vector<Manifest> manifests_;
  std::map<std::string, std::unique_ptr<Ctx>> active_;
  std::map<std::string, State> states_;
  std::map<std::string, Json> services_;
};

}  // namespace velmora::plugins
