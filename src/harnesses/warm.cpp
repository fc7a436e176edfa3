/*
 * Keeps agy processes alive between turns so that a later turn with the same key can reuse one.
 * warmAgyTurn looks the worker up in a shared map or starts one, holds its turn lock while runTurn
 * writes the prompt and reads stdout, then parses what came back; a successful turn leaves the
 * worker in the map, a failed one drops and closes it. A separate thread drains each worker's
 * stderr for error messages. The map has its own mutex, which is never held while waiting for a
 * turn lock, because dropWorker takes the two in the opposite order.
 */
#include "harnesses/warm.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"

namespace velmora::harnesses {

namespace {

constexpr int64_t kWarmStderrLimit = 256 * 1024;

struct Worker {
  std::string key;
  std::string sessionKey;
  std::mutex turnMu;  // one turn at a time
  platform::Child child;
  std::thread errThread;
  std::mutex errMu;
  limitedBuffer err{kWarmStderrLimit};
  std::string pending;  // stdout bytes after the last full line
  int turns = 0;
  std::mutex closeMu;
  bool closed = false;

  ~Worker() { Close(); }

  // Ends the worker's whole process group (also what an exited child left behind, which could
  // hold the stderr pipe open) and collects the stderr reader. Idempotent.
  void Close() {
    // Held to the end, so a second caller returns only once the first has joined the stderr
    // reader; after Close the collected text no longer grows.
    std::lock_guard<std::mutex> l(closeMu);
    if (closed) return;
    closed = true;
    // Has to come before the join: the reader thread leaves its loop only at end of file or on an
    // error, and end of file needs every write end of the pipe closed.
    if (child.pid() > 0) child.TerminateGroup(std::chrono::milliseconds(500));
    if (errThread.joinable()) errThread.join();
  }

  std::string Stderr() {
    std::lock_guard<std::mutex> l(errMu);
    return err.String();
  }
};

std::mutex g_mu;
// The map is allocated once and never destroyed, so it outlives static destruction at exit.
// Callers hold g_mu for every access.
std::map<std::string, std::shared_ptr<Worker>>& workers() {
  static auto* m = new std::map<std::string, std::shared_ptr<Worker>>();
  return *m;
}

// The separator keeps the parts apart: without it, session "a" with id "bc" and session "ab" with
// id "c" would share a worker if the models match.
std::string workerKey(const std::string& sessionKey, const HarnessStatus& h, const std::string& model) {
  return sessionKey + "\x1f" + h.id + "\x1f" + model;
}

// The error_code overload reports a missing or unreadable path as false instead of throwing.
bool isDir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

base::Result<std::shared_ptr<Worker>> startWorker(const std::string& key, const std::string& sessionKey,
                                                  const HarnessStatus& h, const std::string& model,
                                                  const std::string& workDir) {
  BuiltArgs built = BuildArgsWithImages("agy", model, h.extraArgs, "", "", {});
  platform::ProcessOptions o;
  o.program = h.resolvedPath;
  o.args = std::move(built.args);
  if (isDir(workDir)) o.dir = workDir;
  o.env = {{"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}, {"CLICOLOR", "0"}, {"PYTHONIOENCODING", "utf-8"}};
  o.stdin_mode = platform::Stdio::kPipe;
  o.stdout_mode = platform::Stdio::kPipe;
  o.stderr_mode = platform::Stdio::kPipe;
  auto child = platform::Child::Spawn(o);
  if (!child) return base::Fail(base::Error(fmt::format("{} 执行失败：{}", h.name, child.error().message())));
  auto w = std::make_shared<Worker>();
  w->key = key;
  w->sessionKey = sessionKey;
  w->child = std::move(*child);
  int fd = w->child.stderr_fd();
  Worker* raw = w.get();
  // Draining all the time keeps the child from blocking on a full stderr pipe while runTurn waits
  // for its stdout. The raw pointer stays valid because ~Worker joins this thread through Close
  // before the members go.
  w->errThread = std::thread([raw, fd] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(raw->errMu);
      raw->err.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
  return w;
}

// True for the line that ends a turn: {"event":"result",…} (or a "type":"result" line).
bool isResultLine(std::string_view line) {
  auto j = base::ParseJSON(base::TrimSpace(line));
  if (!j || !j->is_object()) return false;
  for (const char* k : {"event", "type"}) {
    auto it = j->find(k);
    if (it != j->end() && it->is_string() && base::EqualFold(base::TrimSpace(it->get<std::string>()), "result"))
      return true;
  }
  return false;
}

struct TurnFailure {
  base::Error err;
  bool retryable = false;  // the worker died or its pipes broke: a new worker may do better
};

using TurnResult = tl::expected<std::string, TurnFailure>;

// Sends the prompt and reads stdout up to the turn's result line.
TurnResult runTurn(const base::Context& ctx, Worker& w, const HarnessStatus& h, const std::string& prompt) {
  auto ioFailure = [&](std::string_view what) {
    // The worker is finished: end it so that everything it wrote to stderr has been read.
    w.Close();
    std::string errText(base::TrimSpace(StripEscapes(w.Stderr())));
    // The worker's own words replace the generic reason when there are any. The buffer is not
    // reset between turns, so they may include output from earlier ones.
    std::string detail = errText.empty() ? std::string(what) : errText;
    return tl::unexpected(TurnFailure{base::Error(fmt::format("{} 执行失败：{}", h.name, detail)), true});
  };
  base::Json line = base::Json::object();
  line["event"] = "user";
  line["message"] = base::Json::object({{"content", prompt}});
  // JSON escapes line breaks inside the prompt, so the newline added here is the one that ends the
  // message.
  if (!w.child.WriteStdin(base::Marshal(line) + "\n")) return ioFailure("会话进程已退出");

  limitedBuffer out(kTurnOutputLimit);
  int fd = w.child.stdout_fd();
  char buf[16384];
  // Each round uses up buffered lines before looking at the context, so a result that has already
  // been read wins over a deadline that has just passed.
  for (;;) {
    // Complete lines already buffered.
    for (size_t nl = w.pending.find('\n'); nl != std::string::npos; nl = w.pending.find('\n')) {
      // With "A\n{"event":"result"}\nB" pending, the first pass takes A, the second returns both
      // lines, and B stays in pending.
      std::string one = w.pending.substr(0, nl);
      w.pending.erase(0, nl + 1);
      out.Write(one);
      out.Write("\n");
      if (isResultLine(one)) return out.String();
    }
    if (ctx.Done()) {
      auto e = ctx.Err();
      // A cancellation is passed on as it is; any other end of the context is reported as a
      // timeout. Neither is retryable, as the worker itself did not break.
      if (e && e->Is(base::ErrorKind::kCancelled)) return tl::unexpected(TurnFailure{*e, false});
      return tl::unexpected(TurnFailure{
          base::Error(fmt::format("{} 响应超时（已等待 {} 秒），可在「设置 → 本地 Harness」中调大超时或换其他引擎",
                                  h.name, EffectiveTimeout(h.timeoutSec))),
          false});
    }
    struct pollfd p = {fd, POLLIN, 0};
    // The short timeout bounds how long a silent worker can delay noticing that the context is
    // done. A closed pipe also wakes poll, and the read below then returns 0.
    int rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ioFailure("读取会话输出失败");
    if (rc == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The worker ended before the turn's result.
      if (!w.pending.empty()) {
        out.Write(w.pending);
        w.pending.clear();
      }
      return ioFailure("会话进程已退出");
    }
    w.pending.append(buf, static_cast<size_t>(n));
  }
}

void dropWorker(const std::shared_ptr<Worker>& w) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = workers().find(w->key);
    // Comparing the pointer as well as the key leaves alone a newer worker that has taken this
    // one's place.
    if (it != workers().end() && it->second == w) workers().erase(it);
  }
  // Done after g_mu is released, since ending the process group can take a while and would hold up
  // turns on other keys.
  w->Close();
}

}  // namespace

base::Result<ChatResult> warmAgyTurn(const base::Context& ctx, const std::string& model, const std::string& workDir,
                                     const std::string& prompt, const HarnessStatus& harness, const std::string& sessionKey) {
  const std::string key = workerKey(sessionKey, harness, model);
  // Every continue below requires attempt 0, so there are at most two rounds. The worker and the
  // warm flag are fresh in each, and the result describes the round that succeeded.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Worker> w;
    bool warm = false;
    {
      std::lock_guard<std::mutex> l(g_mu);
      auto it = workers().find(key);
      if (it != workers().end()) {
        w = it->second;
        warm = true;
      }
    }
    if (!w) {
      // Started without g_mu so that a slow start does not block other sessions. Two turns may
      // therefore start a worker for one key; emplace keeps the first entry and reports the
      // collision.
      auto started = startWorker(key, sessionKey, harness, model, workDir);
      if (!started) return base::Fail(started.error());
      w = *started;
      std::lock_guard<std::mutex> l(g_mu);
      auto [it, inserted] = workers().emplace(key, w);
      if (!inserted) {
        // Another turn started one meanwhile: use that, close ours.
        w->Close();
        w = it->second;
        warm = true;
      }
    }

    // The exit check must follow this lock, because the turn that held it before may have closed
    // the worker in the meantime.
    std::unique_lock<std::mutex> turnLock(w->turnMu);
    if (w->child.exited() || w->child.TryWait()) {
      // It died between turns: not this turn's failure, start afresh. (Closed while the turn
      // lock is held, so a turn waiting on this worker finds it closed.)
      dropWorker(w);
      turnLock.unlock();
      if (attempt == 0) continue;
      return base::Fail(base::Error(fmt::format("{} 执行失败：会话进程已退出", harness.name)));
    }
    // The clock starts once the turn lock is held, so time spent queueing or starting the process
    // is not counted.
    auto start = std::chrono::steady_clock::now();
    TurnResult out = runTurn(ctx, *w, harness, prompt);
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    base::Result<ChatResult> res = base::Fail("unset");
    bool retry = false;
    if (!out) {
      retry = out.error().retryable;
      res = base::Fail(out.error().err);
    } else {
      ParseResult parsed = ParseOutput("agy", *out);
      std::string text(base::TrimSpace(parsed.text));
      // A reported error or an empty text is an answer from a working process, so retry stays
      // false, though the worker is still dropped below.
      if (parsed.error) {
        res = base::Fail(base::Error(fmt::format("{} 返回错误：{}", harness.name, *parsed.error)));
      } else if (text.empty()) {
        res = base::Fail(base::Error(fmt::format("{} 返回内容为空", harness.name)));
      } else {
        ++w->turns;
        ChatResult r;
        r.Text = std::move(text);
        r.HarnessID = harness.id;
        r.Driver = "agy";
        r.Model = model;
        r.ElapsedMs = elapsed;
        r.WarmSession = warm;
        return r;
      }
    }
    // Even a live worker goes: after a timeout or cancellation its late reply would otherwise be
    // read as the answer to the next prompt.
    dropWorker(w);
    turnLock.unlock();
    if (retry && attempt == 0 && !ctx.Done()) continue;
    return res;
  }
}

int CloseWarmSessions(std::string_view sessionKey) {
  std::string key(base::TrimSpace(sessionKey));
  std::vector<std::shared_ptr<Worker>> closing;
  {
    // Entries leave the map first, so new turns start new workers. The waiting below happens
    // without g_mu because a failing turn needs it in dropWorker while holding its turn lock;
    // keeping it here would deadlock.
    std::lock_guard<std::mutex> l(g_mu);
    for (auto it = workers().begin(); it != workers().end();) {
      if (key.empty() || it->second->sessionKey == key) {
        closing.push_back(it->second);
        it = workers().erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : closing) {
    // Wait for a running turn on it to finish before ending the process.
    std::lock_guard<std::mutex> l(w->turnMu);
    w->Close();
  }
  return static_cast<int>(closing.size());
}

size_t WarmSessionCount() {
  // Counts map entries: a process that has exited stays included until a turn or a close removes
  // it.
  std::lock_guard<std::mutex> l(g_mu);
  return workers().size();
}

}  // namespace velmora::harnesses
