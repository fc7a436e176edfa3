// The article view's vault work against bare peers, at 300, 1,000 and 3,000 notes (ratios
// printed, limits: backlinks and graph 0.5, tree 1.0, rename 1.2):
//
//   Backlinks/ours/N: the links answer for one note (outgoing links, backlinks, unlinked mentions
//                 and the graph) as the route sends it, from the warm index of the vault.
//   Backlinks/ref/N: a bare walk that reads the same notes, finds their wiki and Markdown links
//                 outside code, resolves them by path and name through hash maps, builds the same
//                 edges, degrees, backlinks and mentions as JSON and serialises it: the index
//                 rebuilt from the disk per request.
//   Graph/ours|ref/N: the same without an active note (the graph view).
//   Tree/ours/N:  the vault tree of the file panel.
//   Tree/ref/N:   readdir and lstat over the same folders, writing the same nodes.
//   Rename/ours/N: renaming a note that 100 notes link to (wiki and Markdown links), with the
//                 rewriting of those links, back and forth.
//   Rename/ref/N: rename, then read every note, replace the links and write back the ones that
//                 changed (temporary file, fsync, rename, fsync of the folder: as durable as ours).
//
// Growth is read off the N columns: a ratio that stays put is a cost that grows like the peer's.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "../common/ratio.h"
#include "../common/scratch.h"
#include "base/json.h"
#include "vault/files.h"
#include "vault/links.h"
#include "vault/roots.h"
#include "vault/warm_index.h"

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
    // A real vault's notes are older than the window in which the warm index cannot trust a
    // stamp; these are seconds old.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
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

void linksOurs(benchmark::State& state, const std::string& active) {
  Vault& v = vaultOf(static_cast<int>(state.range(0)));
  auto env = envOf(v.dir.dir.string());
  std::string text;
  for (auto _ : state) {
    auto out = velmora::vault::LinksView(env, active);
    if (!out) {
      state.SkipWithError("links failed");
      return;
    }
    text = std::move(*out);
    benchmark::DoNotOptimize(text);
  }
  auto j = velmora::base::ParseJSON(text);
  if (!j) return;
  state.counters["edges"] = static_cast<double>((*j)["graph"]["edges"].size());
  state.counters["backlinks"] = static_cast<double>((*j)["backlinks"].size());
  state.counters["bytes"] = static_cast<double>(text.size());
}
void BM_BacklinksOurs(benchmark::State& state) { linksOurs(state, vaultOf(static_cast<int>(state.range(0))).active); }
void BM_GraphOurs(benchmark::State& state) { linksOurs(state, ""); }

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

// The whole file in one read into a string of the size the walk saw (a second read finds the
// end), as a bare reader would; reading through a stream iterator byte by byte costs more than
// everything else the peer does.
std::string peerRead(const std::string& path, size_t size) {
  std::string text(size + 1, '\0');
  size_t got = 0;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    for (ssize_t n; (n = ::read(fd, text.data() + got, text.size() - got)) > 0;) {
      got += static_cast<size_t>(n);
      if (got == text.size()) text.resize(text.size() * 2);
    }
    ::close(fd);
  }
  text.resize(got);
  return text;
}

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
      out.push_back({rel, name.substr(0, name.size() - 3), peerRead(abs, static_cast<size_t>(st.st_size))});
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

void linksRef(benchmark::State& state, const std::string& active) {
  Vault& v = vaultOf(static_cast<int>(state.range(0)));
  size_t edges = 0, bytes = 0;
  for (auto _ : state) {
    Json out = peerLinksView(v.dir.dir.string(), active);
    std::string text = out.dump();
    edges = out["graph"]["edges"].size();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_BacklinksRef(benchmark::State& state) { linksRef(state, vaultOf(static_cast<int>(state.range(0))).active); }
void BM_GraphRef(benchmark::State& state) { linksRef(state, ""); }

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

// ---- rename ----

// n notes, 100 of which link to Target.md by name and by path; the rest link elsewhere.
struct RenameVault {
  velmora::bench::ScratchDir dir;
  explicit RenameVault(int n) : dir("vault-rename-bench-" + std::to_string(n)) {
    std::string filler;
    while (filler.size() < 6200) filler += "Some running text about the topic, with words. ";
    writeFile(dir.dir / "Target.md", "# Target\n" + filler);
    for (int i = 0; i < n; ++i) {
      std::string text = "# Note " + std::to_string(i) + "\n";
      if (i % (n / 100) == 0 && i / (n / 100) < 100) text += "See [[Target]] and [the target](../Target.md).\n";
      for (int k = 1; k <= 10; ++k) text += "See [[" + numbered("n", (i * 7 + k * 13) % n) + "]] here.\n";
      text += filler;
      writeFile(dir.dir / numbered("f", i % kFolders) / (numbered("n", i) + ".md"), text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  }
};

RenameVault& renameVaultOf(int n) {
  static std::map<int, std::unique_ptr<RenameVault>> vaults;
  auto& v = vaults[n];
  if (!v) v = std::make_unique<RenameVault>(n);
  return *v;
}

// Where the target is now (each run of either side leaves it at one of the two names).
std::pair<std::string, std::string> renameStep(const fs::path& root) {
  return fs::exists(root / "Target.md") ? std::pair{"Target", "Moved"} : std::pair{"Moved", "Target"};
}

void BM_RenameOurs(benchmark::State& state) {
  RenameVault& v = renameVaultOf(static_cast<int>(state.range(0)));
  auto env = envOf(v.dir.dir.string());
  int64_t written = 0;
  for (auto _ : state) {
    auto [from, to] = renameStep(v.dir.dir);
    auto r = velmora::vault::Rename(env, from + ".md", to + ".md");
    if (!r) {
      state.SkipWithError("rename failed");
      return;
    }
    written = (*r)["updatedLinkFiles"].get<int64_t>();
  }
  state.counters["notes_written"] = static_cast<double>(written);
}

bool peerWriteAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) return false;
  std::string dir = path.substr(0, path.rfind('/'));
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

int peerRename(const std::string& root, const std::string& from, const std::string& to) {
  std::rename((root + "/" + from + ".md").c_str(), (root + "/" + to + ".md").c_str());
  std::vector<PeerNote> notes;
  peerWalk(root, "", 0, notes);
  const std::string wikiOld = "[[" + from + "]]", wikiNew = "[[" + to + "]]";
  const std::string mdOld = "(../" + from + ".md)", mdNew = "(../" + to + ".md)";
  const std::string rootOld = "(" + from + ".md)", rootNew = "(" + to + ".md)";
  int written = 0;
  for (auto& n : notes) {
    bool changed = false;
    for (const auto& [o, w] : {std::pair{&wikiOld, &wikiNew}, std::pair{&mdOld, &mdNew}, std::pair{&rootOld, &rootNew}})
      for (size_t p = n.text.find(*o); p != std::string::npos; p = n.text.find(*o, p + w->size())) {
        n.text.replace(p, o->size(), *w);
        changed = true;
      }
    if (changed && peerWriteAtomic(root + "/" + n.path, n.text)) ++written;
  }
  return written;
}

void BM_RenameRef(benchmark::State& state) {
  RenameVault& v = renameVaultOf(static_cast<int>(state.range(0)));
  int written = 0;
  for (auto _ : state) {
    auto [from, to] = renameStep(v.dir.dir);
    written = peerRename(v.dir.dir.string(), from, to);
  }
  state.counters["notes_written"] = written;
}

BENCHMARK(BM_BacklinksOurs)->Name("Backlinks/ours")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacklinksRef)->Name("Backlinks/ref")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphOurs)->Name("Graph/ours")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphRef)->Name("Graph/ref")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameOurs)->Name("Rename/ours")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameRef)->Name("Rename/ref")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeOurs)->Name("Tree/ours")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeRef)->Name("Tree/ref")->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  velmora::bench::RatioReporter rep;
  velmora::bench::RunBenchmarks(argc, argv, rep);
  rep.PrintRatios(0.5, "Backlinks/");
  rep.PrintRatios(0.5, "Graph/");
  rep.PrintRatios(1.0, "Tree/");
  rep.PrintRatios(1.2, "Rename/");
  return 0;
}
