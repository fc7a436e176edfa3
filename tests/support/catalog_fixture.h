// Shared pieces of the resource-service tests: a fake web service with its client, a store in a
// temporary folder, an in-memory response cache with a movable clock, and a small pack.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "resources/resources.h"
#include "secrets/secrets.h"
#include "site/client.h"
#include "store/store.h"
#include "support/fake_site_resources.h"
#include "support/tempdir.h"

namespace velmora::testing {

// A response cache whose entries can be aged by hand.
class AgingCache {
 public:
  // An entry misses once its age reaches maxAge: set at 0 and aged by 60, it misses for a maxAge
  // of 60 and hits for 61. A stale entry is left in the map, so has still finds it.
  std::optional<std::string> get(const std::string& k, base::Duration maxAge) {
    std::lock_guard<std::mutex> l(mu_);
    auto f = m_.find(k);
    if (f == m_.end() || now_ - f->second.first >= maxAge) return std::nullopt;
    return f->second.second;
  }
  // Stamps the value with the current clock, so overwriting a key also makes it fresh again.
  void set(const std::string& k, std::string v) {
    std::lock_guard<std::mutex> l(mu_);
    m_[k] = {now_, std::move(v)};
    ++writes;
  }
  // Moves the shared clock rather than the entries, so everything stored so far ages together and
  // later writes start at age zero.
  void age(base::Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
  }
  bool has(const std::string& k) {
    std::lock_guard<std::mutex> l(mu_);
    return m_.count(k) > 0;
  }
  // Counts overwrites as well as new keys.
  int writes = 0;

 private:
  std::mutex mu_;
  base::Duration now_{};
  std::map<std::string, std::pair<base::Duration, std::string>> m_;
};

// Uses the same key that the token callback in SiteClientFor reads; the result of the store call
// is dropped.
inline void SignIn(const std::string& token) { (void)secrets::Set("site-token", token); }
inline void SignOut() { (void)secrets::Delete("site-token"); }

inline std::shared_ptr<site::Client> SiteClientFor(const std::string& base) {
  site::ClientConfig cfg;
  cfg.version = "vtest";
  // Captures a copy, since the callback can outlive the caller's string.
  cfg.base = [base] { return base; };
  // Looks the token up on each call, so SignIn and SignOut also affect a client that already
  // exists.
  cfg.token = [] { return secrets::Get("site-token"); };
  return std::make_shared<site::Client>(std::move(cfg));
}

// The group is not derived from the number: FB-001 needs "FB" passed explicitly, or it lands in
// FA.
inline resources::Style PackStyle(std::string number, std::string group = "FA", std::string name = {}) {
  resources::Style s;
  s.Number = std::move(number);
  s.GroupCode = group;
  s.Group = group + "  组 / Group";
  s.GroupZh = "组";
  // Reads s.Number because number has been moved from by now.
  s.GenerationName = name.empty() ? "Style " + s.Number : name;
  s.NameZh = s.GenerationName;
  s.Traits = "traits of " + s.Number;
  s.Source = "official";
  return s;
}

inline resources::Layout PackLayout(std::string id, std::string category) {
  resources::Layout l;
  l.ID = std::move(id);
  l.Category = std::move(category);
  l.Name = "版式 " + l.ID;
  l.NameEn = "Layout " + l.ID;
  l.Source = "official";
  return l;
}

// A small pack: FA-001..FA-003 and FB-001 with legacy number 002 -> FA-002, two layouts
// (IP-002 stands for the legacy IG-036), colours and tones in two categories, two assets.
inline resources::PackPtr SmallPack() {
  auto p = std::make_shared<resources::Pack>();
  p->Version = "9.9.9";
  p->Styles = {PackStyle("FA-001"), PackStyle("FA-002", "FA", "Hand Drawn"), PackStyle("FA-003"),
               PackStyle("FB-001", "FB", "Ink")};
  // The last value matches the number of styles listed above for that group; keep the two in step.
  p->Groups = {{"FA", "手绘", "Hand", 3}, {"FB", "水墨", "Ink", 1}};
  p->Aliases = {{"002", "FA-002"}};
  p->Layouts = {PackLayout("SB-001", "storyboard"), PackLayout("IP-002", "ip")};
  p->Layouts[0].Keywords = {"分镜", "comic"};
  resources::Color c1;
  c1.ID = "C-01";
  c1.Category = "warm";
  c1.CategoryZh = "暖色";
  c1.NameZh = "橙 红";
  c1.NameEn = "Orange";
  resources::Color c2 = c1;
  c2.ID = "C-02";
  c2.Category = "cool";
  c2.CategoryZh = "冷色";
  c2.NameZh = "蓝";
  c2.NameEn = "Blue";
  // Keeps c1's category "warm" but gets a different CategoryZh, so one category carries two
  // Chinese labels.
  resources::Color c3 = c1;
  c3.ID = "C-03";
  c3.CategoryZh = "暖色调";
  c3.NameZh = "黄";
  c3.NameEn = "Yellow";
  p->Colors = {c1, c2, c3};
  resources::Tone t;
  t.ID = "T-01";
  t.Category = "soft";
  t.CategoryZh = "柔和";
  t.NameZh = "柔";
  t.NameEn = "Soft";
  p->Tones = {t};
  resources::Asset a1;
  a1.ID = "CH-001";
  a1.Kind = "character";
  a1.Name = "猫";
  resources::Asset a2;
  a2.ID = "PR-001";
  a2.Kind = "prop";
  a2.Name = "伞";
  p->Assets = {a1, a2};
  // Comes after all the lists are filled, so that it works on the complete pack.
  p->reindex();
  return p;
}

// Nothing is escaped, and extra must be ready-made JSON members without a leading comma: code A
// with extra "n":1 gives {"code":"A","n":1}.
inline std::string Item(const std::string& code, const std::string& extra = {}) {
  return "{\"code\":\"" + code + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace velmora::testing
