// GET /api/skills with 500 installed skills (warm page cache), in process through the route
// table and the request wrapper, beside a reference that reads the same SKILL.md and meta.json
// files and writes the answer with the JSON writer alone. Ratio printed (limit 2).
//
//   SkillList/ours: the whole request (token check, routing, the store's listing, the answer).
//   SkillList/ref:  read both files of every folder, parse meta.json, and Marshal the same answer
//                   (built once beforehand).
//   Discover/report: discovery over the 17 tools' folders holding 1,000 skills (no pair).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include "../common/ratio.h"
#include "../common/scratch.h"

#include "base/files.h"
#include "base/json.h"
#include "server/server.h"
#include "skills/discover.h"
#include "skills/manager.h"
#include "../../tests/server/test_env.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

const bool g_home = [] {
  std::string tmpl = (fs::temp_directory_path() / "velmora-skillbench-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  setenv("VELMORA_HOME", dir ? dir : "/tmp/velmora-skillbench", 1);
  setenv("VELMORA_SECRETS", "memory", 1);
  return true;
}();

constexpr int kSkills = 500;
constexpr int kDiscovered = 1000;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string skillText(int i) {
  std::string body;
  for (int l = 0; l < 40; ++l) body += "- 规则 " + std::to_string(l) + "：先想清楚画面，再写提示词。\n";
  return "---\nname: skill-" + std::to_string(i) + "\ndescription: 第 " + std::to_string(i) +
         " 个技能\nversion: 1.0.0\n---\n\n# Skill " + std::to_string(i) + "\n\n" + body;
}

struct Fixture {
  bench::ScratchDir scratch{"skills-bench"};
  std::unique_ptr<server::Server> srv;
  http::HandlerFunc handler;
  fs::path dir;
  fs::path home;
  Fixture() {
    dir = scratch.dir / "skills";
    for (int i = 0; i < kSkills; ++i) {
      std::string id = "skill-" + std::to_string(i);
      write(dir / id / "SKILL.md", skillText(i));
      write(dir / id / "meta.json", "{\n  \"id\": \"" + id + "\",\n  \"enabled\": true,\n  \"source\": \"inline\",\n  \"installedAt\": " +
                                        std::to_string(1700000000000 + i) + "\n}");
    }
    srv = std::make_unique<server::Server>("bench");
    srv->Skills = std::make_shared<skills::Manager>(dir);
    handler = srv->Handler();
    home = scratch.dir / "home";
    auto specs = skills::defaultHarnessSpecs(home.string());
    for (int i = 0; i < kDiscovered; ++i) {
      const auto& spec = specs[size_t(i) % specs.size()];
      write(fs::path(spec.skillsDirs[0]) / ("found-" + std::to_string(i)) / "SKILL.md", skillText(i));
    }
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void SkillListOurs(benchmark::State& st) {
  auto& f = fx();
  size_t bytes = 0;
  for (auto _ : st) {
    http::RecordingWriter w;
    auto r = testing::MakeRequest("GET", "/api/skills", {{"X-Velmora-Token", f.srv->Token}});
    f.handler(w, r);
    if (w.Code() != 200) st.SkipWithError("GET /api/skills failed");
    bytes = w.Body().size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["bytes"] = double(bytes);
}

// The answer our listing gives, built once: the reference only reads the files and writes it.
const base::Json& builtAnswer() {
  static const base::Json answer = [] {
    base::Json items = base::Json::array();
    auto list = fx().srv->Skills->List();
    for (const auto& s : *list) items.push_back(skills::ToJson(s));
    return base::Json{{"items", items}, {"dir", fx().dir.string()}};
  }();
  return answer;
}

void SkillListRef(benchmark::State& st) {
  auto& f = fx();
  const base::Json& answer = builtAnswer();
  for (auto _ : st) {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(f.dir)) {
      auto text = base::ReadFile(e.path() / "SKILL.md");
      auto meta = base::ReadFile(e.path() / "meta.json");
      auto m = base::ParseJSON(meta ? *meta : "{}");
      n += (text ? text->size() : 0) + (m ? m->size() : 0);
    }
    std::string out = base::Marshal(answer);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
  }
}

void DiscoverReport(benchmark::State& st) {
  auto& f = fx();
  int total = 0;
  for (auto _ : st) {
    auto r = skills::DiscoverHarnessSkills(*f.srv->Skills, f.home.string(), "");
    total = r.totalSkills;
    benchmark::DoNotOptimize(total);
  }
  st.counters["skills"] = total;
}

}  // namespace

BENCHMARK(SkillListOurs)->Name("SkillList/ours")->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(SkillListRef)->Name("SkillList/ref")->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(DiscoverReport)->Name("Discover/report")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, 2.0); }
