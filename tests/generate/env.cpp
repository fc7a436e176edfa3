/*
 * Gives the generation tests a running server and the means to talk to it. LiveServer resets the
 * shared settings, points the server at a fake web service, wires in a job manager and listens on
 * a free port; Call then sends one request and parses the reply. EventReader holds a second
 * connection whose thread collects event frames under a mutex, and WaitFor polls copies of that
 * list. Build a reader before sending the request whose events matter, because it sees only what
 * arrives on its own connection.
 */
#include "env.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "cmd/velmora/entry.h"
#include "resources/resources.h"
#include "server/h_generate.h"
#include "support/raw_http.h"
#include "settings/settings.h"
#include "store/store.h"
#include "support/wait.h"

namespace velmora::testing {

namespace fs = std::filesystem;

void EnsurePack() {
  static std::once_flag once;
  // A failure returns quietly and is not retried, since call_once counts a normal return as done.
  // Callers have to check that a pack is current.
  std::call_once(once, [] {
    std::string dir = TestHome() + "/resources";
    if (!resources::EnsureBuiltin(dir)) return;
    auto pack = resources::Load(dir);
    if (pack) resources::SetCurrent(*pack);
  });
}

EventReader::EventReader(int port, const std::string& token) {
  fd_ = ConnectLoopback(port, 1);
  SendAll(fd_, "GET /api/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  thread_ = std::thread([this] {
    std::string buf;
    char chunk[8192];
    while (!stop_) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        // A receive that timed out or was interrupted carries no data; going round again lets the
        // loop look at stop_.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      // Frames may be split over several receives, so a line without its newline stays in buf. For
      // data: {"a":1} at pos 0 the newline is at 13, and substr(6, 7) yields the JSON. The erase
      // also drops whatever stood before the frame, such as the response headers.
      while ((pos = buf.find("data: ")) != std::string::npos) {
        size_t eol = buf.find('\n', pos);
        if (eol == std::string::npos) break;
        auto j = base::ParseJSON(buf.substr(pos + 6, eol - pos - 6));
        buf.erase(0, eol + 1);
        if (j) {
          std::lock_guard<std::mutex> l(mu_);
          events_.push_back(*j);
        }
      }
    }
  });
}

EventReader::~EventReader() {
  // Order matters: the shutdown wakes a blocked recv, the join waits for the thread, and only then
  // is the descriptor closed, so the thread cannot read from a number that has been reused.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::vector<base::Json> EventReader::Events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

bool EventReader::WaitFor(const std::string& type, const std::string& key, const std::string& value,
                          std::chrono::milliseconds limit) {
  return testing::WaitFor([&] {
    for (const auto& e : Events()) {
      // The shape is tested before at(), which throws on a missing key. Events received before the
      // call count as well.
      if (!e.is_object() || !e.contains("type") || e.at("type") != type || !e.contains("data")) continue;
      const auto& data = e.at("data");
      if (data.is_object() && data.contains(key) && data.at(key) == value) return true;
    }
    return false;
  }, limit);
}

LiveServer::LiveServer() {
  EnsurePack();
  // The object's address keeps the works folder and the database of servers alive at the same time
  // apart under the one shared data root.
  works = (fs::path(TestHome()) / ("works-" + std::to_string(reinterpret_cast<uintptr_t>(this)))).string();
  std::string siteURL = site.URL();
  (void)settings::Update([&](settings::Settings& s) {
    s.worksDir = works;
    s.siteBase = siteURL;
    s.costLimitCents = 200;
    s.defaultModel = "";
    s.providers.reset();
    return base::Status{};
  });
  site.SetToken("tok");
  gen = std::make_unique<FakeSiteGenerate>(site);
  srv = std::make_shared<server::Server>("vtest");
  auto db = store::DB::Open((fs::path(TestHome()) / ("db-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".sqlite")).string());
  if (db) srv->DB = *db;
  site::ClientConfig cfg;
  cfg.version = "vtest";
  cfg.base = [siteURL] { return siteURL; };
  cfg.token = [this]() -> base::Result<std::string> {
    std::lock_guard<std::mutex> l(tokenMu);
    return token;
  };
  srv->Site = std::make_shared<site::Client>(cfg);
  server::Server* sp = srv.get();
  auto m = server::newJobManager(*srv, [sp](const base::Json& ev) { cmd::forwardJobEvent(*sp, ev); });
  // Set before Start so that the manager begins with the short interval and tests do not wait
  // long.
  m->timing.pollInterval = std::chrono::milliseconds(20);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = cancel;
  m->Start(ctx, 5);
  auto addr = srv->Listen(ctx, 0);
  // Port 0 lets the system choose, and the number is read after the last colon. If listening
  // fails, port stays 0.
  if (addr) port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
}

LiveServer::~LiveServer() {
  stop_();
  srv->WaitShutdown();
  if (auto* m = server::jobsOf(*srv)) m->Stop();
  // The job-event forwarder starts tasks that hold the server, which the process never frees:
  // keep it for the rest of the test process too.
  static std::mutex keptMu;
  static std::vector<std::shared_ptr<server::Server>> kept;
  std::lock_guard<std::mutex> l(keptMu);
  kept.push_back(srv);
}

HTTPResult LiveServer::Call(const std::string& method, const std::string& target, const base::Json& body) {
  // A null body sends no text and no Content-Type, whereas an empty object is sent as JSON.
  std::string text = body.is_null() ? std::string() : base::Marshal(body);
  std::map<std::string, std::string> h{{"X-Velmora-Token", srv->Token}};
  if (!text.empty()) h["Content-Type"] = "application/json";
  RawResponse r = Request(port, method, target, h, text);
  HTTPResult out;
  out.status = r.status;
  out.body = r.body;
  if (auto j = base::ParseJSON(r.body)) out.json = *j;
  return out;
}

}  // namespace velmora::testing
