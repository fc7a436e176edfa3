/*
 * Starts and stops built-in modules so that the running set matches a settings map, and checks
 * proposed settings against each module's schema. Register fills the manifest list; Reconcile then
 * works out what is wanted, stops what is not, and starts modules in repeated passes as the
 * services they require appear. Each running module owns a Ctx that collects its dispose functions
 * and provided service names, which are played back when it stops. The query methods read what the
 * last Reconcile left behind, so they say little before the first one. Manifests, live contexts,
 * states and services share one mutex.
 */
#include "plugins/runtime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace velmora::plugins {

// The table is built once, on first use. The JSON names "enum" and "default" are C++ keywords,
// hence the differently named members.
const base::FieldTable<Setting>& JsonTable(const Setting*) {
  static const base::FieldTable<Setting> t("plugins.Setting", {
      base::Field("key", &Setting::key),
      base::Field("title", &Setting::title),
      base::Field("description", &Setting::description).OmitEmpty(),
      base::Field("type", &Setting::type),
      base::Field("enum", &Setting::enumValues).OmitEmpty(),
      base::Field("min", &Setting::min).OmitEmpty(),
      base::Field("max", &Setting::max).OmitEmpty(),
      base::Field("default", &Setting::defaultValue),
  });
  return t;
}

const base::FieldTable<State>& JsonTable(const State*) {
  static const base::FieldTable<State> t("plugins.State", {
      base::Field("id", &State::id),
      base::Field("name", &State::name),
      base::Field("desc", &State::desc),
      base::Field("state", &State::state),
      base::Field("reason", &State::reason).OmitEmpty(),
      base::Field("enabled", &State::enabled),
      base::Field("inUse", &State::inUse),
      base::Field("locked", &State::locked),
      base::Field("pages", &State::pages),
      base::Field("settings", &State::settings),
      base::Field("config", &State::config),
      base::Field("builtin", &State::builtin),
  });
  return t;
}

base::Error NotAvailable(const std::string& what) {
  return base::Error(what + " 暂不可用", base::ErrorKind::kUnavailable, "not_available");
}

// The name is recorded so that a stop, or a failed start, can withdraw the service again. An
// existing value under the same name is replaced.
void Ctx::Provide(const std::string& name, Json value) {
  (*services_)[name] = std::move(value);
  provided_.push_back(name);
}

std::optional<Json> Ctx::Service(const std::string& name) const {
  auto it = services_->find(name);
  if (it == services_->end()) return std::nullopt;
  return it->second;
}

// "^1.2" passes; "^10" and "^2" do not, because the third character must be the dot. An empty
// string fails too, which is why Register fills in a default first.
bool APICompatible(const std::string& api) {
  if (api == "^1" || api == "1" || api == "*") return true;
  return api.size() >= 3 && api.compare(0, 3, "^1.") == 0;
}

Runtime::Runtime(std::string dir) : Dir(std::move(dir)) {
  // Host services are present from the start, so a module requiring them never waits. The value
  // true is only a marker of presence.
  for (const char* s : {"core", "settings", "site", "window"}) services_[s] = true;
}

void Runtime::Register(Manifest m) {
  std::lock_guard lk(mu_);
  for (const auto& x : manifests_) {
    if (x.id == m.id) {
      std::fprintf(stderr, "plugin registered twice: %s\n", m.id.c_str());
      std::abort();
    }
  }
  if (m.api.empty()) m.api = "^1";
  manifests_.push_back(std::move(m));
}

namespace {

// Runs fn and swallows whatever it throws: one broken dispose must not stop the next.
void guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

// Turns exceptions into a failed status, so a crashing module cannot abort the reconcile of the
// others. A module without an apply function counts as started.
base::Status Runtime::safeApply(const Manifest& m, Ctx& ctx) {
  if (!m.apply) return base::Ok();
  try {
    return m.apply(ctx);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("启动时崩溃：{}", e.what()));
  } catch (...) {
    return base::Fail("启动时崩溃：unknown");
  }
}

// Runs the dispose functions newest first, so later setup is undone before what it was built on.
// The context is erased last because those functions live inside it. The caller must hold mu_ and
// set the state itself.
void Runtime::dispose(const std::string& id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  auto& fns = it->second->dispose_;
  for (auto f = fns.rbegin(); f != fns.rend(); ++f) guarded(*f);
  active_.erase(it);
}

void Runtime::Reconcile(const std::map<std::string, bool>& enabled, const std::map<std::string, Json>& config) {
  // Held while inUse, apply and dispose functions run. The mutex is not recursive, so these must
  // not call Runtime methods that lock it.
  std::lock_guard lk(mu_);
  std::map<std::string, bool> wanted;
  for (const auto& m : manifests_) {
    auto e = enabled.find(m.id);
    bool want = e == enabled.end() ? true : e->second;
    int64_t inUse = 0;
    if (m.inUse) {
      // Starts as a failure, so an inUse that throws is handled like one that returns an error.
      base::Result<int64_t> n = base::Fail("in use");
      try {
        n = m.inUse();
      } catch (...) {
      }
      if (!n) {
        want = true;
        inUse = 1;
      } else if (*n > 0) {
        want = true;
        inUse = *n;
      }
    }
    wanted[m.id] = want;
    auto [it, created] = states_.try_emplace(m.id);
    State& st = it->second;
    if (created) {
      st.id = m.id;
      st.name = m.name;
      st.desc = m.desc;
      st.pages = m.pages;
      st.settings = m.settings;
      st.state = "off";
      st.builtin = true;
    }
    st.enabled = want;
    st.inUse = inUse;
    st.locked = inUse > 0;
    // Rebuilt on each run from the defaults, then overlaid with stored values for declared keys
    // only. A stored config that is not an object is ignored.
    Json eff = Json::object();
    for (const auto& s : m.settings) eff[s.key] = s.defaultValue;
    if (auto c = config.find(m.id); c != config.end() && c->second.is_object()) {
      for (const auto& s : m.settings) {
        if (c->second.contains(s.key)) eff[s.key] = c->second.at(s.key);
      }
    }
    st.config = std::move(eff);
  }

  // Stops come before starts, in reverse registration order.
  for (auto m = manifests_.rbegin(); m != manifests_.rend(); ++m) {
    if (active_.count(m->id) && !wanted[m->id]) {
      dispose(m->id);
      states_[m->id].state = "off";
    }
  }

  // Repeats until a pass starts nothing, so registration order need not follow dependencies. If A
  // requires a service of the later B, pass one leaves A pending and starts B, pass two starts A,
  // and pass three ends the loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (const auto& m : manifests_) {
      State& st = states_[m.id];
      // Skipping failed modules also keeps later passes from applying them again.
      if (!wanted[m.id] || active_.count(m.id) || st.state == "failed") continue;
      if (!APICompatible(m.api)) {
        st.state = "failed";
        st.reason = "需要宿主 API " + m.api;
        continue;
      }
      std::string missing;
      for (const auto& r : m.requires_) {
        // With several services missing, the reason names the last one in the list.
        if (!services_.count(r)) missing = r;
      }
      if (!missing.empty()) {
        st.state = "pending";
        st.reason = "等待服务 " + missing;
        continue;
      }
      auto ctx = std::make_unique<Ctx>(st.config, &services_);
      if (auto ok = safeApply(m, *ctx); !ok) {
        // The context is not in active_ yet, so dispose() cannot find it; the partial start is
        // undone here.
        for (const auto& name : ctx->provided_) services_.erase(name);
        for (auto f = ctx->dispose_.rbegin(); f != ctx->dispose_.rend(); ++f) guarded(*f);
        st.state = "failed";
        st.reason = ok.error().message();
        continue;
      }
      // Declared services that apply did not provide itself get a marker, so dependents can start.
      for (const auto& p : m.provides) {
        if (!services_.count(p)) services_[p] = true;
      }
      std::vector<std::string> drop = ctx->provided_;
      drop.insert(drop.end(), m.provides.begin(), m.provides.end());
      auto* services = &services_;
      // Registered last and therefore run first: the services disappear before the module's own
      // cleanup begins. The list is captured by value because it must outlive this pass.
      ctx->OnDispose([services, drop] {
        for (const auto& name : drop) services->erase(name);
      });
      active_[m.id] = std::move(ctx);
      st.state = "active";
      st.reason.clear();
      progress = true;
    }
  }
}

std::vector<State> Runtime::States() const {
  std::lock_guard lk(mu_);
  std::vector<State> out;
  for (const auto& m : manifests_) {
    if (auto it = states_.find(m.id); it != states_.end()) out.push_back(it->second);
  }
  return out;
}

Json Runtime::StatesJSON() const {
  Json out = Json::array();
  // No lock here, since States() takes it and a second lock on the same thread would deadlock.
  for (const auto& st : States()) out.push_back(base::EncodeJSON(st));
  return out;
}

bool Runtime::Active(const std::string& id) const {
  std::lock_guard lk(mu_);
  return active_.count(id) > 0;
}

bool Runtime::Has(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const auto& m : manifests_) {
    if (m.id == id) return true;
  }
  return false;
}

base::Status Runtime::CanDisable(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(id);
  // Relies on the lock computed by the last Reconcile; an id without a state is allowed.
  if (it != states_.end() && it->second.locked) {
    return base::Fail(base::Error(fmt::format("{} 正在使用中（{} 项数据），不能关闭", it->second.name, it->second.inUse),
                                  base::ErrorKind::kConflict, "conflict"));
  }
  return base::Ok();
}

base::Result<Json> Runtime::ValidateConfig(const std::string& id, const Json& config) const {
  std::lock_guard lk(mu_);
  const Manifest* m = nullptr;
  for (const auto& x : manifests_) {
    if (x.id == id) m = &x;
  }
  if (!m) return base::Fail(base::Error("没有插件 " + id, base::ErrorKind::kInvalidArgument));
  Json out = Json::object();
  auto bad = [](const std::string& msg) { return base::Fail(base::Error(msg, base::ErrorKind::kInvalidArgument)); };
  for (const auto& s : m->settings) {
    // Absent keys are left out of the answer, not filled with defaults, and undeclared keys are
    // dropped silently.
    if (!config.is_object() || !config.contains(s.key)) continue;
    const Json& v = config.at(s.key);
    if (s.type == "int") {
      int64_t n = 0;
      if (!v.is_number() || !base::json_codec::ToInt64(v, true, n)) return bad(s.title + " 需要整数");
      // Both bounds are inclusive: with min 1 and max 10, 10 passes and 11 is refused.
      if ((s.min && n < *s.min) || (s.max && n > *s.max)) return bad(s.title + " 超出范围");
    } else if (s.type == "bool") {
      if (!v.is_boolean()) return bad(s.title + " 需要开关值");
    } else if (s.type == "enum") {
      bool found = false;
      if (v.is_string()) {
        for (const auto& e : s.enumValues) found = found || e == v.get<std::string>();
      }
      if (!found) return bad(s.title + " 取值无效");
    } else if (s.type == "string") {
      if (!v.is_string()) return bad(s.title + " 需要文字");
    }
    out[s.key] = v;
  }
  return out;
}

}  // namespace velmora::plugins
