// The auto-share tests' fixture: a fresh store, settings held by the test, a sign-in switch,
// fake publishing functions that record their calls and can be held back or made to fail,
// short countdowns, and the events sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autoshare/manager.h"
#include "media/images.h"
#include "site/client.h"
#include "store/store.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace velmora::autoshare::testenv {

using namespace std::chrono_literals;

struct Fixture {
  testing::TempDir tmp;
  std::shared_ptr<store::DB> db = *store::DB::Open((tmp.path() / "db.sqlite").string());
  std::mutex mu;
  settings::AutoShareConfig cfg;
  std::atomic<bool> signedIn{true};
  std::vector<std::string> events;  // auto_share events' counts of items, as text
  std::atomic<int> snapshots{0};
  std::mutex sentMu;
  std::vector<base::Json> sent;  // the auto_share snapshots, in order
  std::vector<std::pair<std::string, int64_t>> published;  // (target, price)
  // The next publication's answer: error, or the work's URL.
  std::function<base::Result<base::Json>(const std::string&)> answer = [](const std::string& id) -> base::Result<base::Json> {
    return base::Json{{"url", "https://site.example/w/" + id}};
  };
  // While held, publications wait (holding the slot) until Hold(false).
  bool held = false;
  std::condition_variable release;

  Fixture() { cfg.works.enabled = true; }

  Env MakeEnv() {
    Env e;
    e.db = db;
    e.config = [this] {
      std::lock_guard<std::mutex> l(mu);
      return cfg;
    };
    e.loggedIn = [this] { return signedIn.load(); };
    e.emit = [this](const std::string& type, const base::Json& data) {
      if (type != "auto_share") return;
      ++snapshots;
      std::lock_guard<std::mutex> l(sentMu);
      sent.push_back(data);
    };
    e.siteBase = [] { return std::string("https://site.example/"); };
    e.publishWork = [this](const base::Context& ctx, const std::string& id, int64_t price) -> base::Result<base::Json> {
      (void)ctx;
      std::unique_lock<std::mutex> l(mu);
      release.wait(l, [this] { return !held; });
      auto r = answer(id);
      if (r) published.emplace_back(id, price);
      return r;
    };
    e.countdown = 60ms;
    e.stagger = 5ms;
    e.timerLimit = 2s;
    return e;
  }

  std::shared_ptr<Manager> New(std::function<void(Env&)> tweak = {}) {
    Env e = MakeEnv();
    if (tweak) tweak(e);
    auto m = std::make_shared<Manager>(std::move(e));
    made.push_back(m);
    return m;
  }
  // The managers' background countdowns and scans use this fixture: they end before it goes.
  ~Fixture() {
    for (auto& w : made) {
      if (auto m = w.lock()) {
        m->Stop();
        m->WaitIdle();
      }
    }
  }
  std::vector<std::weak_ptr<Manager>> made;

  // The entry as the first snapshot that showed it with this status gave it (null when none).
  base::Json Shown(const std::string& id, const std::string& status) {
    std::lock_guard<std::mutex> l(sentMu);
    for (const auto& snap : sent) {
      for (const auto& it : snap["items"]) {
        if (it["id"] == id && it["status"] == status) return it;
      }
    }
    return nullptr;
  }

  void Hold(bool on) {
    {
      std::lock_guard<std::mutex> l(mu);
      held = on;
    }
    release.notify_all();
  }

  static Item Work(std::string target, bool historical = false) {
    Item it;
    it.Kind = "work";
    it.TargetID = std::move(target);
    it.Title = "作品";
    it.Price = 2;
    it.Historical = historical;
    return it;
  }

  static const Item* Find(const Snapshot& s, const std::string& id) {
    for (const auto& it : s.Items) {
      if (it.ID == id) return &it;
    }
    return nullptr;
  }

  // A copy of the entry (the snapshot it comes from is a temporary).
  static std::optional<Item> ItemOf(Manager& m, const std::string& id) {
    auto s = m.Snap();
    const Item* it = Find(s, id);
    return it ? std::optional<Item>(*it) : std::nullopt;
  }

  static std::string StatusOf(Manager& m, const std::string& id) {
    auto s = m.Snap();
    const Item* it = Find(s, id);
    return it ? it->Status : "";
  }

  // A finished run with one picture file; meta and recipe as given.
  void SeedRun(const std::string& id, std::string meta = "{}", std::string mode = "single",
               std::string recipe = R"({"styleIds":["水彩"]})") {
    store::Run run;
    run.ID = id;
    run.Title = "作品 " + id;
    run.Mode = std::move(mode);
    run.Status = "done";
    run.Recipe = std::move(recipe);
    run.Meta = std::move(meta);
    store::Image img;
    img.ID = id + "-0";
    img.Status = "done";
    img.Path = tmp.Write("runs/" + id + ".png", media::testimg::Make("png", 8, 8)).string();
    std::vector<store::Image> imgs{img};
    ASSERT_TRUE(db->InsertRun(run, imgs));
  }
};

}  // namespace velmora::autoshare::testenv
