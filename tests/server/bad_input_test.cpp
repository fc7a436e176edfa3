// Every write route of the fully booted back end, through the real middleware and router, against
// bodies that real clients get wrong: none may answer 500, and an error body always speaks to
// the user (Chinese) with the library's own words kept out of "error".
//
// Nothing leaves the machine: the web service is a closed loopback port and every other address
// goes to a proxy on another closed loopback port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "cmd/velmora/entry.h"
#include "server/server.h"
#include "settings/settings.h"
#include "support/fake_http.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::MakeRequest;

struct BadBody {
  const char* name;
  std::string contentType;
  std::string body;
};

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The keys that the write routes read, each given a value of the wrong kind or shape.
Json everyKey(const Json& value) {
  static const char* keys[] = {"id",      "ids",    "name",    "path",   "from",   "to",      "url",    "content",
                               "kind",    "title",  "text",    "folder", "folderId", "enabled", "limit", "items",
                               "data",    "source", "sourceType", "repo", "query",  "model",   "prompt", "tags",
                               "key",     "value",  "root",    "dir",    "file",   "body",    "messages", "mode",
                               "theme",   "code",   "target",  "version", "action", "args",    "method", "headers"};
  Json o = Json::object();
  for (const char* k : keys) o[k] = value;
  return o;
}

std::vector<BadBody> badBodies() {
  const std::string json = "application/json";
  const std::string longPath = repeat("a/", 2100) + "x.md";  // longer than a path may be
  const std::string longName = repeat("名", 120) + ".md";    // longer than a file name may be
  Json wrong = Json::object({{"id", 1},         {"ids", "a"},        {"name", Json::object()}, {"path", Json::array()},
                             {"url", 5},        {"content", true},   {"kind", Json::array()},  {"title", 1},
                             {"text", Json::object()}, {"folder", Json::array()}, {"enabled", "yes"}, {"limit", "x"},
                             {"items", "x"},    {"data", 5},         {"source", Json::array()}, {"query", 5},
                             {"model", 1},      {"prompt", Json::array()}, {"tags", "t"},      {"key", 1},
                             {"value", Json::object()}, {"root", 1}, {"dir", false},           {"file", 2},
                             {"messages", "m"}, {"from", 1},         {"to", Json::array()}});
  Json longs = everyKey(longPath);
  longs["name"] = longName;
  longs["title"] = longName;
  longs["content"] = repeat("x", 256 << 10);
  Json huge = everyKey(repeat("长", 16000));
  Json nuls = everyKey(std::string("a\0b", 3));
  nuls["path"] = std::string("notes/a\0.md", 11);
  Json numbers = Json::object({{"limit", 1e300}, {"page", -1}, {"width", 1.5}, {"count", -9223372036854775807LL},
                               {"offset", 18446744073709551615ULL}, {"id", 1e300}});
  return {
      {"empty", json, ""},
      {"blank", json, " \r\n\t "},
      {"not JSON", json, "id=1&name=x"},
      {"cut object", json, R"({"id":"x","name":)"},
      {"array", json, "[1,2,3]"},
      {"string", json, R"("text")"},
      {"number", json, "42"},
      {"null", json, "null"},
      {"wrong types", json, base::Marshal(wrong)},
      {"every key null", json, base::Marshal(everyKey(nullptr))},
      {"every key an object", json, base::Marshal(everyKey(Json::object({{"a", 1}})))},
      {"long paths and names", json, base::Marshal(longs)},
      {"huge strings", json, base::Marshal(huge)},
      {"deep arrays", json, repeat("[", 100000) + repeat("]", 100000)},
      {"deep value", json, R"({"id":"x","data":)" + repeat(R"({"a":)", 20000) + "1" + repeat("}", 20000) + "}"},
      {"invalid UTF-8", json, "{\"id\":\"\xff\",\"name\":\"\xc3\x28\",\"path\":\"\xed\xa0\x80.md\",\"content\":\"\xfe\"}"},
      {"NUL in strings", json, base::Marshal(nuls)},
      {"raw NUL byte", json, std::string("{\"id\":\"a\0b\"}", 12)},
      {"numbers out of range", json, base::Marshal(numbers)},
      {"multipart cut short", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\nPK\x03\x04 partial"},
      {"multipart without boundary", "multipart/form-data", "--XyZ\r\n\r\n"},
  };
}

// Words of libraries and the system that must not be the message users read.
const char* kLibraryWords[] = {
    "parse error",  "syntax error",     "json: ",          "cannot unmarshal", "type must be", "[json.exception",
    "File exists",  "No such file",     "File name too long", "Invalid argument", "Permission denied",
    "Not a directory", "Is a directory", "Directory not empty", "filesystem error", "multipart:",
    "unexpected EOF", "curl",           "Could not",       "Couldn't",         "errno",        "std::",
    "basic_string", "invalid UTF-8",    "want object",     "EOF",
};

// A programming language's type names: neither the message nor the detail says a value's type
// that way.
const char* kTypeWords[] = {
    "cannot unmarshal", "Go struct", "Go value", "of type", "map[string]", "interface {}", "json.RawMessage",
    "want object",      "want array", "int64",   "float64", "slice",
};

// The reason an answer is wrong, empty when it is fine.
std::string judge(int status, const std::string& body) {
  if (status >= 500 && status != 502 && status != 503 && status != 504) return "status " + std::to_string(status);
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object() || !parsed->contains("error")) {
    return status >= 400 && status != 403 ? "error answer without a JSON error" : "";
  }
  const Json& e = (*parsed)["error"];
  if (!e.is_string()) return "error is not text";
  const std::string& msg = e.get_ref<const std::string&>();
  if (msg.empty() && status < 400) return "";  // a state that holds no error
  bool chinese = false;
  for (unsigned char c : msg) chinese = chinese || c >= 0x80;
  if (!chinese) return "ASCII-only error";
  for (const char* w : kLibraryWords) {
    if (msg.find(w) != std::string::npos) return std::string("library words \"") + w + "\" in error";
  }
  const Json* d = base::FindKey(*parsed, "detail");
  const std::string detail = d && d->is_string() ? d->get<std::string>() : "";
  for (const char* w : kTypeWords) {
    if (msg.find(w) != std::string::npos || detail.find(w) != std::string::npos) {
      return std::string("type name \"") + w + "\" in the answer";
    }
  }
  return "";
}

std::string fillWildcards(std::string path) {
  for (;;) {
    size_t open = path.find('{');
    if (open == std::string::npos) return path;
    size_t close = path.find('}', open);
    path.replace(open, close - open + 1, "x1");
  }
}

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      setenv(v, proxy.c_str(), 1);
    }
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    setenv("HOME", home_->path().c_str(), 1);
    // Relative folders in the bodies land here, not in the build tree.
    fs::create_directories(home_->path() / "cwd");
    ASSERT_EQ(::chdir((home_->path() / "cwd").c_str()), 0);
    const std::string site = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
    ASSERT_TRUE(settings::Update([&](settings::Settings& c) -> base::Status {
      c.siteBase = site;
      return {};
    }));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = new base::CancelFunc(cancel);
    auto backend = cmd::bootBackend(ctx);
    ASSERT_TRUE(backend) << backend.error().message();
    srv_ = new std::shared_ptr<Server>(backend->srv);
    shutdown_ = new std::function<void()>(backend->shutdown);
  }
  static void TearDownTestSuite() {
    // As the executable ends: the loops are told to stop, then the shut-down action waits for
    // the last of them (the telemetry batch) and closes the store. The server and its managers
    // live on until the process ends, as in the executable.
    if (cancel_) (*cancel_)();
    if (shutdown_) (*shutdown_)();
    (void)!::chdir("/");
    delete home_;
    home_ = nullptr;
  }

  std::pair<int, std::string> call(const std::string& method, const std::string& target, const BadBody& b) {
    Server& s = **srv_;
    http::RecordingWriter w;
    auto r = MakeRequest(method, target, {{"X-Velmora-Token", s.Token}, {"Content-Type", b.contentType}}, b.body);
    s.Handler()(w, r);
    return {w.Code(), w.Body()};
  }

  // The write routes with the few that end or replace the process left out: quitting and
  // applying an update do exactly that, whatever the body says.
  static std::vector<std::pair<std::string, std::string>> writeRoutes() {
    std::vector<std::pair<std::string, std::string>> out;
    (void)(*srv_)->Handler();  // builds the router
    for (const std::string& p : (*srv_)->router()->Patterns()) {
      size_t sp = p.find(' ');
      if (sp == std::string::npos) continue;
      std::string method = p.substr(0, sp), path = p.substr(sp + 1);
      if (method == "GET" || method == "HEAD") continue;
      if (path == "/api/app/quit" || path == "/api/update/apply") continue;
      out.emplace_back(method, path);
    }
    return out;
  }

  static testing::TempDir* home_;
  static base::CancelFunc* cancel_;
  static std::function<void()>* shutdown_;
  static std::shared_ptr<Server>* srv_;
};
testing::TempDir* BadInput::home_ = nullptr;
base::CancelFunc* BadInput::cancel_ = nullptr;
std::function<void()>* BadInput::shutdown_ = nullptr;
std::shared_ptr<Server>* BadInput::srv_ = nullptr;

TEST_F(BadInput, EveryWriteRouteAnswersBadBodiesInWordsForUsers) {
  auto routes = writeRoutes();
  ASSERT_GT(routes.size(), 100u);
  std::vector<std::string> faults;
  for (const auto& [method, path] : routes) {
    const std::string target = fillWildcards(path);
    for (const BadBody& b : badBodies()) {
      auto [status, body] = call(method, target, b);
      if (std::string why = judge(status, body); !why.empty()) {
        faults.push_back(method + " " + path + " [" + b.name + "]: " + why + ": " + std::to_string(status) + " " +
                         std::string(body.substr(0, 300)));
      }
    }
  }
  for (const auto& f : faults) ADD_FAILURE() << f;
}

// Paths and names in the query: too long for the file system, absolute, with NUL bytes.
TEST_F(BadInput, EveryWriteRouteAnswersBadQueryPaths) {
  const std::string longPath = repeat("a/", 2100) + "x.md";
  const std::string longName = repeat("b", 300) + ".md";
  const std::string queries[] = {
      "?path=" + longPath, "?path=" + longName, "?path=/etc/passwd", "?path=notes%00.md", "?path=%ff%fe.md",
      "?id=" + longName + "&kind=" + longName,
  };
  std::vector<std::string> faults;
  const BadBody sane{"sane", "application/json", R"({"content":"# x\n"})"};
  for (const auto& [method, path] : writeRoutes()) {
    for (const std::string& q : queries) {
      auto [status, body] = call(method, fillWildcards(path) + q, sane);
      if (std::string why = judge(status, body); !why.empty()) {
        faults.push_back(method + " " + path + " [" + q.substr(0, 40) + "]: " + why + ": " + std::to_string(status) +
                         " " + std::string(body.substr(0, 300)));
      }
    }
  }
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace velmora::server
