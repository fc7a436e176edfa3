// Every route of the route table against the built executable, with its own data root: write
// routes fed texts of a mebibyte in every field, GET routes that must leave the disk as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "support/raw_http.h"
#include "server/server.h"
#include "support/tempdir.h"
#include "support/velmora_process.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Routes that end the process or hand work to the desktop (a browser, a file manager, a dialog,
// a program): the sweep cannot judge them by their answer.
bool outOfSweep(const std::string& pattern) {
  static const char* const kSkip[] = {
      "POST /api/app/quit",          "POST /api/update/apply",       "POST /api/open",
      "POST /api/works/{id}/reveal", "POST /api/article/vault/reveal", "POST /api/host/pick-directory",
      "POST /api/article/obsidian/desktop/spawn", "POST /api/account/login", "GET /api/events",
  };
  for (const char* s : kSkip) {
    if (pattern == s) return true;
  }
  return false;
}

// "POST /api/works/{id}/export" → {"POST", "/api/works/x1/export"}.
std::pair<std::string, std::string> concrete(const std::string& pattern) {
  size_t sp = pattern.find(' ');
  std::string method = pattern.substr(0, sp), path = pattern.substr(sp + 1), out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      i = path.find('}', i);
      out += "x1";
    } else {
      out += path[i];
    }
  }
  return {method, out};
}

// The workbench executable in browser mode on a fresh data root whose outside addresses (the web
// service, the markets) are a closed loopback port.
class Workbench : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string exe = VelmoraProcess::Executable();
    ASSERT_FALSE(exe.empty());
    ASSERT_TRUE(fs::exists(exe)) << exe;
    fs::create_directories(home.path() / "data");
    const std::string closed = "http://127.0.0.1:9";
    base::Json settings = {
        {"siteBase", closed},
        {"galleryMarkets", base::Json::array({{{"id", "velmora-galleries-official"}, {"name", "m"}, {"url", closed + "/g.json"},
                                               {"official", true}, {"enabled", true}}})},
        {"pluginMarkets", base::Json::array({{{"id", "velmora-official"}, {"name", "m"}, {"url", closed + "/p.json"},
                                              {"official", true}, {"enabled", true}}})},
        {"obsidianMarkets", base::Json::array({{{"id", "velmora-obsidian-official"}, {"name", "m"}, {"url", closed + "/o.json"},
                                                {"mirrors", {{"github", closed + "/o.json"}, {"gitee", closed + "/o.json"}}},
                                                {"official", true}, {"enabled", true}}})},
    };
    ASSERT_TRUE(base::WriteFile(home.path() / "data" / "settings.json", settings.dump()));
    proc = std::make_unique<VelmoraProcess>(exe, (home.path() / "data").string(), std::vector<std::string>{"web", "--port", "0", "--no-open"},
                                            std::vector<std::string>{"XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
                                                                     "XDG_DATA_HOME=" + (home.path() / ".local/share").string()});
    ASSERT_TRUE(proc->started());
    const std::string mark = "Web 模式已就绪：http://127.0.0.1:";
    ASSERT_TRUE(proc->WaitForOutput("按 Ctrl+C 停止。")) << proc->printed();
    size_t at = proc->printed().find(mark);
    ASSERT_NE(at, std::string::npos) << proc->printed();
    port = std::atoi(proc->printed().c_str() + at + mark.size());
    ASSERT_GT(port, 0);
    RawResponse page = Request(port, "GET", "/quick.html");
    const std::string meta = "<meta name=\"velmora-token\" content=\"";
    size_t m = page.body.find(meta);
    ASSERT_NE(m, std::string::npos) << page.body.substr(0, 200);
    token = page.body.substr(m + meta.size(), page.body.find('"', m + meta.size()) - m - meta.size());
    ASSERT_FALSE(token.empty());
  }
  void TearDown() override { proc.reset(); }

  bool alive() {
    return proc && ::kill(proc->pid(), 0) == 0 &&
           Request(port, "GET", "/api/boot", {{"X-Velmora-Token", token}}).status == 200;
  }
  // The routes of the table that the sweep may call, as patterns.
  static std::vector<std::string> routes() {
    server::Server table("vtest");
    (void)table.Handler();  // builds the table
    std::vector<std::string> out;
    for (const auto& p : table.router()->Patterns()) {
      if (p.find(' ') != std::string::npos && !outOfSweep(p)) out.push_back(p);
    }
    return out;
  }

  TempDir home;
  std::unique_ptr<VelmoraProcess> proc;
  int port = 0;
  std::string token;
};

// Field names of the request bodies of the API, and those of the texts that come from outside
// (addresses, sources, versions, ids).
const char* const kFields[] = {
    "source", "repoUrl", "url", "version", "id", "name", "path", "dir", "folder", "text", "prompt", "title",
    "content", "description", "note", "kind", "key", "value", "repo", "pluginId", "marketUrl", "baseUrl",
    "model", "theme", "q", "format", "from", "to", "oldName", "newName", "dataUrl", "workUrl", "sourceType",
    "category", "action", "event", "message", "worksDir", "siteBase", "apiKey", "clientName", "channel",
    "purpose", "variant", "imageId", "workId", "siteRunId", "sessionKey", "mirror", "platform", "capability",
};

TEST_F(Workbench, WriteRoutesAnswerMebibyteTextsInEveryField) {
  const std::string mib(1 << 20, 'a');
  // Seven fields a body keeps it under the default body limit.
  std::vector<std::string> bodies;
  base::Json body = base::Json::object();
  for (const char* f : kFields) {
    body[f] = mib;
    if (body.size() == 7) {
      bodies.push_back(body.dump());
      body = base::Json::object();
    }
  }
  if (!body.empty()) bodies.push_back(body.dump());

  std::vector<std::string> writes;
  for (const auto& p : routes()) {
    if (p.rfind("GET ", 0) != 0) writes.push_back(p);
  }
  ASSERT_GT(writes.size(), 100u);
  std::mutex mu;
  std::vector<std::string> unanswered;
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      std::string pattern;
      {
        std::lock_guard<std::mutex> l(mu);
        if (next == writes.size()) return;
        pattern = writes[next++];
      }
      auto [method, path] = concrete(pattern);
      for (const auto& b : bodies) {
        RawResponse r = Request(port, method, path, {{"X-Velmora-Token", token}, {"Content-Type", "application/json"}}, b);
        if (r.status == 0) {
          std::lock_guard<std::mutex> l(mu);
          unanswered.push_back(pattern);
        }
      }
    }
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back(worker);
  for (auto& t : ts) t.join();
  EXPECT_TRUE(unanswered.empty()) << ::testing::PrintToString(unanswered);
  EXPECT_TRUE(alive()) << proc->printed();
}

// Every entry below root with what a write would change: kind, size, modification time.
std::map<std::string, std::string> diskState(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + " " + (S_ISDIR(st.st_mode) ? "" : std::to_string(st.st_size)) + " " +
                    (S_ISDIR(st.st_mode) ? "" : std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    out[fs::relative(it->path(), root).string()] = v;
  }
  return out;
}

TEST_F(Workbench, GetRoutesChangeNothingOnDisk) {
  const fs::path data = home.path() / "data";
  // What start-up prepares in the background: the clipper's folder, paired with the address.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(data / "extensions" / "velmora-clipper" / "manifest.json"); }, std::chrono::seconds(60)));
  std::vector<std::string> gets;
  for (const auto& p : routes()) {
    if (p.rfind("GET ", 0) == 0) gets.push_back(p);
  }
  ASSERT_GT(gets.size(), 50u);
  // Each route bare and with the query parameters routes commonly read, the disk compared after
  // each, so that a failure names the route.
  for (const auto& p : gets) {
    auto [method, path] = concrete(p);
    for (const std::string q : {"", "?path=a/b.png&from=n.md&kind=style&id=x1&dir=a&q=x&folder=f&url=http%3A%2F%2F127.0.0.1%3A9%2Fa.png"}) {
      auto before = diskState(home.path());
      RawResponse r = Request(port, method, path + q, {{"X-Velmora-Token", token}});
      EXPECT_NE(r.status, 0) << p << q;
      auto after = diskState(home.path());
      for (const auto& [file, state] : after) {
        auto was = before.find(file);
        if (was == before.end()) ADD_FAILURE() << p << q << " made " << file;
        else if (was->second != state) ADD_FAILURE() << p << q << " changed " << file;
      }
      for (const auto& [file, state] : before) {
        if (!after.count(file)) ADD_FAILURE() << p << q << " removed " << file;
      }
    }
  }
  ASSERT_TRUE(alive());
}

}  // namespace
}  // namespace velmora::testing
