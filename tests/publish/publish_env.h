// The publishing tests' shared pieces: a fresh store, the fake web service with its publishing
// routes and a signed-in client, runs seeded with real picture files, and the events sent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "media/images.h"
#include "publish/env.h"
#include "site/client.h"
#include "store/store.h"
#include "support/fake_site.h"
#include "support/fake_site_publish.h"
#include "support/tempdir.h"

namespace velmora::publish::testenv {

// Everything one publishing test needs, built fresh and torn down with it. The fake publishing
// routes take the site in their initializer, so the site has to be declared before them. An
// environment from Env keeps a pointer to this fixture for its events and must not outlive it.
struct Fixture {
  testing::TempDir tmp;
  testing::FakeSite site;
  testing::FakeSitePublish pub{site};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<site::Client> client;
  // Shared with the client's token callback, so writing through it switches the account or, with
  // an empty string, signs out in mid-test.
  std::shared_ptr<std::string> token = std::make_shared<std::string>("tok");
  std::mutex mu;
  std::vector<std::pair<std::string, base::Json>> events;

  Fixture() {
    site.SetToken("tok");
    db = *store::DB::Open((tmp.path() / "db.sqlite").string());
    site::ClientConfig c;
    c.version = "test";
    std::string base = site.URL();
    c.base = [base] { return base; };
    // The callback holds its own reference to the string and reads it on each call, which is why
    // later changes reach a client built here.
    auto tok = token;
    c.token = [tok]() -> base::Result<std::string> { return *tok; };
    client = std::make_shared<site::Client>(std::move(c));
  }

  PublishEnv Env() {
    PublishEnv e;
    e.db = db;
    e.site = client;
    e.emit = [this](const std::string& type, const base::Json& data) {
      std::lock_guard<std::mutex> l(mu);
      events.emplace_back(type, data);
    };
    std::string root = tmp.path().string();
    // The slash keeps a sibling such as /tmp/ab from passing for the root /tmp/a.
    e.allowed = [root](const std::string& p) { return p.rfind(root + "/", 0) == 0; };
    return e;
  }

  std::vector<base::Json> Events(const std::string& type) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<base::Json> out;
    for (auto& [t, d] : events) {
      if (t == type) out.push_back(d);
    }
    return out;
  }

  // A run with n finished pictures (files written) and the given recipe and meta.
  store::Run Seed(const std::string& id, int n, std::string recipe = R"({"styleIds":["水彩","赛璐璐","油画"],"layoutId":"单图"})",
                  std::string meta = "{}", std::string source = "provider") {
    store::Run run;
    run.ID = id;
    run.Title = "小猫晒太阳";
    run.OriginalRequest = "春天的小猫";
    run.Mode = "single";
    run.Status = "done";
    run.Recipe = std::move(recipe);
    run.Meta = std::move(meta);
    run.Source = std::move(source);
    run.Dir = (tmp.path() / id).string();
    std::vector<store::Image> images;
    for (int i = 0; i < n; ++i) {
      store::Image img;
      // Tests address pictures by this id, for example run_site-img0.
      img.ID = id + "-img" + std::to_string(i);
      img.Idx = i;
      img.Status = "done";
      // Written below the temp root, so the path passes the guard that Env sets.
      img.Path = tmp.Write(id + "/" + std::to_string(i) + ".png", media::testimg::Make("png", 64, 48)).string();
      images.push_back(img);
    }
    EXPECT_TRUE(db->InsertRun(run, images));
    return *db->GetRun(id);
  }
};

}  // namespace velmora::publish::testenv
