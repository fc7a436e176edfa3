// The article view's two vault reads against bare peers, at 300, 1,000 and 3,000 notes (ratios
// printed, limits: links 2, tree 1.5):
//
//   Links/ours/N: GET links for one note (outgoing links, backlinks, unlinked mentions and the
//                 graph), the index built from the disk as every request builds it.
//   Links/ref/N:  a bare walk that reads the same notes, finds their wiki and Markdown links
//                 outside code, resolves them by path and name through hash maps, and builds the
//                 same edges, degrees, backlinks and mentions as JSON.
//   Tree/ours/N:  the vault tree of the file panel.
//   Tree/ref/N:   readdir and lstat over the same folders, writing the same nodes.
//
// Growth is read off the N columns: a linear cost keeps ours/N about constant.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "../common/ratio.h"
#include "../common/scratch.h"
#include "base/json.h"
#include "vault/links.h"
#include "vault/roots.h"

namespace {

namespace fs = std::filesystem;
using velmora::base::Json;

constexpr int kFolders = 30;

// prefix followed by the number (a literal in front of a temporary string trips a false
// -Wrestrict warning in g++ 12).
std::string numbered(const char* prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

void writeFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// n notes in 30 folders, each about 6.8 KB: an alias, a heading, ten wiki links by name (one with
// a heading, one with an alias), a Markdown link by path, a mention of another note's name in the
// text, a fenced block and inline code with link-like text.
struct Vault {
  velmora::bench::ScratchDir dir;
  std::string active;
  explicit Vault(int n) : dir("vault-links-bench-" + std::to_string(n)) {
    std::string filler;
    while (filler.size() < 6200) filler += "Some running text about the topic, with words. ";
    for (int i = 0; i < n; ++i) {
      std::string num = std::to_string(i);
      std::string text = "---\naliases: [Alias ";
      text += num;
      text += "]\n---\n# Note ";
      text += num;
      text += "\n";
      for (int k = 1; k <= 10; ++k) {
        int t = (i * 7 + k * 13) % n;
        std::string name = numbered("n", t);
        if (k == 3) text += "See [[" + name + "#Note " + std::to_string(t) + "]] here.\n";
        else if (k == 5) text += "See [[" + name + "|that one]] here.\n";
        else text += "See [[" + name + "]] here.\n";
      }
      int m = (i * 11 + 5) % n;
      text += "Also [by path](f" + std::to_string(m % kFolders) + numbered("/n", m) + ".md).\n";
      text += "As said in n" + std::to_string((i * 3 + 1) % n) + " before.\n";
      text += "```\n[[not a link]]\n```\nUse `[[code]]` for links.\n";
      text += filler;
      writeFile(dir.dir / (numbered("f", i % kFolders)) / (numbered("n", i) + ".md"), text);
    }
    active = "f7/n157.md";
  }
};

Vault& vaultOf(int n) {
  static std::map<int, std::unique_ptr<Vault>> vaults;
  auto& v = vaults[n];
  if (!v) v = std::make_unique<Vault>(n);
  return *v;
}

velmora::vault::VaultEnv envOf(const std::string& root) {
  velmora::vault::VaultEnv env;
  env.config = [root] { return velmora::vault::VaultConfig{root, {root}, ""}; };
  env.updateConfig = [](const std::function<void(velmora::vault::VaultConfig&)>&) { return velmora::base::Status{}; };
  return env;
}

void BM_LinksOurs(benchmark::State& state) {
  Vault& v = vaultOf(static_cast<int>(state.range(0)));
  auto env = envOf(v.dir.dir.string());
  size_t edges = 0, back = 0;
  for (auto _ : state) {
    auto out = velmora::vault::LinksView(env, v.active);
    if (!out) {
      state.SkipWithError("links failed");
      return;
    }
    edges = (*out)["graph"]["edges"].size();
    back = (*out)["backlinks"].size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["backlinks"] = static_cast<double>(back);
}

// ---- the bare peer ----

std::string asciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct PeerNote {
  std::string path, base;
  std::string text;
};

void peerWalk(const std::string& dir, const std::string& prefix, int depth, std::vector<PeerNote>& out) {
  if (depth > 10) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string abs = dir + "/" + name, rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      peerWalk(abs, rel, depth + 1, out);
    } else if (S_ISREG(st.st_mode) && name.size() > 3 && name.ends_with(".md")) {
      std::ifstream in(abs, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.push_back({rel, name.substr(0, name.size() - 3), std::move(text)});
    }
  }
}

struct PeerLink {
  std::string target;
  int line;
  std::string lineText;
};

// Wiki links [[t#h|a]] and Markdown links [x](dest) outside fenced blocks and inline code.
std::vector<PeerLink> peerLinks(const std::string& text) {
  std::vector<PeerLink> out;
  bool fence = false;
  int lineNo = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t e = text.find('\n', at);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(at, e - at);
    ++lineNo;
    at = e + 1;
    if (line.starts_with("```")) {
      fence = !fence;
      continue;
    }
    if (fence) continue;
    std::string m = line;
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i] == '`') {
        size_t j = m.find('`', i + 1);
        if (j == std::string::npos) break;
        std::fill(m.begin() + static_cast<long>(i), m.begin() + static_cast<long>(j) + 1, ' ');
        i = j;
      }
    for (size_t i = m.find("[["); i != std::string::npos; i = m.find("[[", i + 2)) {
      size_t j = m.find("]]", i + 2);
      if (j == std::string::npos) break;
      std::string inner = m.substr(i + 2, j - i - 2);
      inner = inner.substr(0, std::min(inner.find('|'), inner.find('#')));
      out.push_back({inner, lineNo, line});
    }
    for (size_t i = m.find("]("); i != std::string::npos; i = m.find("](", i + 2)) {
      size_t j = m.find(')', i + 2);
      if (j == std::string::npos) break;
      out.push_back({m.substr(i + 2, j - i - 2), lineNo, line});
    }
  }
  return out;
}

Json peerLinksView(const std::string& root, const std::string& active) {
  std::vector<PeerNote> notes;
  peerWalk(root, "", 0, notes);
  std::unordered_map<std::string, size_t> byPath, byName;
  for (size_t i = 0; i < notes.size(); ++i) {
    byPath.emplace(asciiLower(notes[i].path), i);
    byName.emplace(asciiLower(notes[i].base), i);
  }
  std::vector<int> degree(notes.size());
  Json edges = Json::array(), backlinks = Json::array(), outgoing = Json::array();
  std::set<std::pair<size_t, size_t>> seen;
  for (size_t s = 0; s < notes.size(); ++s) {
    for (const auto& l : peerLinks(notes[s].text)) {
      std::string t = asciiLower(l.target);
      auto it = byPath.find(t);
      if (it == byPath.end()) it = byName.find(t);
      if (notes[s].path == active) outgoing.push_back({{"target", l.target}, {"line", l.line}});
      if (it == byPath.end() || it->second == s) continue;
      if (seen.insert({s, it->second}).second) {
        edges.push_back({{"source", notes[s].path}, {"target", notes[it->second].path}});
        ++degree[s];
        ++degree[it->second];
      }
      if (notes[it->second].path == active)
        backlinks.push_back({{"sourcePath", notes[s].path}, {"line", l.line}, {"snippet", l.lineText}});
    }
  }
  Json mentions = Json::array();
  std::string name;
  for (const auto& n : notes)
    if (n.path == active) name = asciiLower(n.base);
  for (const auto& n : notes) {
    if (n.path == active || mentions.size() >= 40) continue;
    std::string low = asciiLower(n.text);
    size_t p = low.find(name);
    while (p != std::string::npos) {
      bool before = p == 0 || !std::isalnum(static_cast<unsigned char>(low[p - 1]));
      bool after = p + name.size() >= low.size() || !std::isalnum(static_cast<unsigned char>(low[p + name.size()]));
      if (before && after) {
        mentions.push_back({{"sourcePath", n.path}, {"matchText", n.text.substr(p, name.size())}});
        break;
      }
      p = low.find(name, p + 1);
    }
  }
  Json nodes = Json::array();
  for (size_t i = 0; i < notes.size(); ++i)
    nodes.push_back({{"id", notes[i].path}, {"label", notes[i].base}, {"degree", degree[i]}});
  return {{"outgoing", outgoing}, {"backlinks", backlinks}, {"unlinkedMentions", mentions},
          {"graph", {{"nodes", nodes}, {"edges", edges}}}};
}

void BM_LinksRef(benchmark::State& state) {
  Vault& v = vaultOf(static_cast<int>(state.range(0)));
  size_t edges = 0;
  for (auto _ : state) {
    Json out = peerLinksView(v.dir.dir.string(), v.active);
    edges = out["graph"]["edges"].size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["edges"] = static_cast<double>(edges);
}

void BM_TreeOurs(benchmark::State& state) {
  Vault& v = vaultOf(static_cast<int>(state.range(0)));
  int files = 0;
  for (auto _ : state) {
    Json t = velmora::vault::ScanTree(v.dir.dir.string(), &files);
    benchmark::DoNotOptimize(t);
  }
  state.counters["files"] = files;
}

Json peerTree(const std::string& dir, const std::string& prefix) {
  Json out = Json::array();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  Json files = Json::array();
  for (const auto& name : names) {
    std::string abs = dir + "/" + name, rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.push_back({{"name", name}, {"path", rel}, {"kind", "dir"}, {"children", peerTree(abs, rel)}});
    } else if (S_ISREG(st.st_mode)) {
      files.push_back({{"name", name}, {"path", rel}, {"kind", "file"}, {"ext", "md"},
                       {"modTime", static_cast<int64_t>(st.st_mtim.tv_sec) * 1000}, {"size", st.st_size}});
    }
  }
  for (auto& f : files) out.push_back(std::move(f));
  return out;
}

void BM_TreeRef(benchmark::State& state) {
  Vault& v = vaultOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json t = peerTree(v.dir.dir.string(), "");
    benchmark::DoNotOptimize(t);
  }
}

BENCHMARK(BM_LinksOurs)->Name("Links/ours")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinksRef)->Name("Links/ref")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeOurs)->Name("Tree/ours")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeRef)->Name("Tree/ref")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  velmora::bench::RatioReporter rep;
  velmora::bench::RunBenchmarks(argc, argv, rep);
  rep.PrintRatios(2.0, "Links/");
  rep.PrintRatios(1.5, "Tree/");
  return 0;
}
