/*
 * Carries out what plugins ask of a desktop: outgoing HTTP requests, file-system operations,
 * running programs and facts about the environment. ProxyHTTPRequest checks the first URL and each
 * redirect target, notes the chosen address of every checked name in a shared Pins, and lets the
 * guarded client resolve names only from there. ExecDesktopFS picks a branch by the operation's
 * text and answers in JSON, with removalRefused ahead of any rm. SpawnProcess turns a run, even
 * one that could not start, into a response. None of these functions asks whether the plugin is
 * trusted, so that has to be settled before they are called.
 */
#include "obsidian/shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "netutil/proxy.h"
#include "netutil/url.h"
#include "obsidian/folders.h"
#include "platform/process.h"

namespace velmora::obsidian {

namespace fs = std::filesystem;

const base::FieldTable<ProxyRequest>& JsonTable(const ProxyRequest*) {
  static const base::FieldTable<ProxyRequest> t("obsidian.ProxyRequest", {
      base::Field("url", &ProxyRequest::url),
      base::Field("method", &ProxyRequest::method).OmitEmpty(),
      base::Field("contentType", &ProxyRequest::contentType).OmitEmpty(),
      base::Field("headers", &ProxyRequest::headers).OmitEmpty(),
      base::Field("bodyText", &ProxyRequest::bodyText).OmitEmpty(),
      base::Field("bodyBase64", &ProxyRequest::bodyBase64).OmitEmpty(),
      base::Field("timeoutMs", &ProxyRequest::timeoutMs).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<ProxyResponse>& JsonTable(const ProxyResponse*) {
  static const base::FieldTable<ProxyResponse> t("obsidian.ProxyResponse", {
      base::Field("status", &ProxyResponse::status),
      base::Field("headers", &ProxyResponse::headers),
      base::Field("bodyBase64", &ProxyResponse::bodyBase64),
  });
  return t;
}

const base::FieldTable<DesktopFSRequest>& JsonTable(const DesktopFSRequest*) {
  static const base::FieldTable<DesktopFSRequest> t("obsidian.DesktopFSRequest", {
      base::Field("op", &DesktopFSRequest::op),
      base::Field("path", &DesktopFSRequest::path).PathText(),
      base::Field("destPath", &DesktopFSRequest::destPath).PathText().OmitEmpty(),
      base::Field("dataBase64", &DesktopFSRequest::dataBase64).OmitEmpty(),
      base::Field("dataText", &DesktopFSRequest::dataText).OmitEmpty(),
      base::Field("recursive", &DesktopFSRequest::recursive).OmitEmpty(),
      base::Field("force", &DesktopFSRequest::force).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<SpawnRequest>& JsonTable(const SpawnRequest*) {
  static const base::FieldTable<SpawnRequest> t("obsidian.SpawnRequest", {
      base::Field("executable", &SpawnRequest::executable).PathText(),
      base::Field("args", &SpawnRequest::args).OmitEmpty(),
      base::Field("cwd", &SpawnRequest::cwd).PathText().OmitEmpty(),
      base::Field("env", &SpawnRequest::env).OmitEmpty(),
      base::Field("timeoutMs", &SpawnRequest::timeoutMs).OmitEmpty(),
  });
  return t;
}

// The error key appears only when there is a message, so its presence alone marks a failed run.
base::Json ToJson(const SpawnResponse& r) {
  base::Json j = base::Json::object();
  j["exitCode"] = r.exitCode;
  j["stdout"] = r.stdout_;
  j["stderr"] = r.stderr_;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

base::Json ToJson(const DesktopEnvInfo& e) {
  base::Json j = base::Json::object();
  j["platform"] = e.platform;
  j["tmpDir"] = e.tmpDir;
  j["homeDir"] = e.homeDir;
  j["pathSep"] = e.pathSep;
  j["delimiter"] = e.delimiter;
  j["pathEnv"] = e.pathEnv;
  if (!e.knownExecutables.empty()) j["knownExecutables"] = e.knownExecutables;
  return j;
}

// Both the check in ProxyHTTPRequest and the client's address hook go through this function, so
// the two cannot disagree about which addresses are private.
bool isPrivateOrLoopbackIP(const netutil::IP& ip) { return netutil::IsBlockedAddress(ip); }

namespace {

base::Error invalid(std::string msg) { return base::InvalidArgument(std::move(msg)); }

bool isLocalName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The port a URL will really use, so that a URL without one is checked too: http gives 80 and
// https gives 443.
int portOf(const netutil::URL& u) {
  if (!u.port.empty()) {
    try {
      size_t n = 0;
      int p = std::stoi(u.port, &n);
      // stoi stops at the first non-digit: "80x" yields 80 with n = 2 against a size of 3, and is
      // not taken as a port. Text without digits or out of range throws and ends up at the
      // scheme's default.
      if (n == u.port.size()) return p;
    } catch (...) {
    }
  }
  return u.scheme == "https" ? 443 : 80;
}

// Per-request record of the checked address of each host name, so a second lookup by the
// transport cannot change the target.
struct Pins {
  // Guards addr, which check writes and the client's resolver hook reads.
  std::mutex mu;
  // Lower-case host name to the one address that passed the check.
  std::map<std::string, std::string> addr;
};

}  // namespace

// Input errors and a refused first address are returned before the client is created, so until
// then the only traffic is the name lookup. The status of the remote answer is copied, not judged.
base::Result<ProxyResponse> ProxyHTTPRequest(const base::Context& ctx, const std::vector<int>& allowed,
                                             const ProxyRequest& in, const ProxyEnv& env) {
  std::string raw(base::TrimSpace(in.url));
  if (raw.empty()) return base::Fail(invalid("缺少请求 URL"));
  auto parsed = netutil::ParseURL(raw);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return base::Fail(invalid("仅支持 http:// 或 https:// 请求"));
  }
  if (base::TrimSpace(parsed->host).empty()) return base::Fail(invalid("无效的请求主机名"));
  auto portAllowed = [&](int p) { return std::find(allowed.begin(), allowed.end(), p) != allowed.end(); };
  auto resolver = env.resolver ? env.resolver : netutil::Resolver(netutil::SystemResolve);
  // Shared ownership lets the resolver hook, which holds its own copy of the pointer, keep the
  // record alive as long as the client needs it.
  auto pins = std::make_shared<Pins>();

  // The address rule for one URL of the chain (the first one, or a redirect target).
  auto check = [&, pins](const netutil::URL& u, bool redirect) -> base::Status {
    // Lower-cased because this text becomes the key in Pins, and the resolver hook lower-cases its
    // host before looking it up.
    std::string host = base::ToLower(base::TrimSpace(u.host));
    const int port = portOf(u);
    if (isLocalName(host) && !portAllowed(port)) {
      if (redirect) return base::Fail(base::Error("安全策略已拦截重定向至本机端口 " + std::to_string(port), base::ErrorKind::kPermission));
      return base::Fail(base::Error("已拦截对本机端口 " + std::to_string(port) +
                                        " 的访问（如需访问本地服务如 PicGo，请在插件卡片的「本地端口白名单」中放行端口 " +
                                        std::to_string(port) + "）",
                                    base::ErrorKind::kPermission));
    }
    // A literal address needs neither lookup nor pin, so this branch decides on its own.
    if (auto ip = netutil::ParseHostIP(host)) {
      if (!isPrivateOrLoopbackIP(*ip)) return {};
      // An allowed port opens loopback only: a private network address on port 8080 stays refused
      // even when 8080 is in the list.
      if (netutil::IsLoopbackIP(*ip) && portAllowed(port)) return {};
      if (redirect) return base::Fail(base::Error("安全策略已拦截重定向至内网地址 " + ip->String(), base::ErrorKind::kPermission));
      return base::Fail(base::Error("安全策略已拦截对内网地址 " + ip->String() + " 的请求", base::ErrorKind::kPermission));
    }
    auto addrs = resolver(ctx, host);
    if (!addrs || addrs->empty()) return base::Fail(base::Error("无法解析目标地址", base::ErrorKind::kNetwork));
    std::string chosen;
    // The first usable address is chosen, but the loop still examines the others: a name with one
    // public and one private answer is refused as a whole. A loopback answer on an allowed port is
    // taken at once, even over a public address chosen before it.
    for (const auto& a : netutil::OrderIPsPreferIPv4(*addrs)) {
      auto ip = netutil::ParseIP(a);
      // Answers that do not parse are skipped; if none is left, chosen stays empty and the name
      // counts as unresolvable.
      if (!ip) continue;
      if (isPrivateOrLoopbackIP(*ip)) {
        if (netutil::IsLoopbackIP(*ip) && portAllowed(port)) {
          chosen = a;
          break;
        }
        return base::Fail(base::Error("安全策略已拦截对内网地址 " + ip->String() + " 的请求", base::ErrorKind::kPermission));
      }
      if (chosen.empty()) chosen = a;
    }
    if (chosen.empty()) return base::Fail(base::Error("无法解析目标地址", base::ErrorKind::kNetwork));
    std::lock_guard lock(pins->mu);
    // A redirect back to the same name overwrites its pin, so the connection follows the latest
    // check.
    pins->addr[host] = chosen;
    return {};
  };
  // Has to come before Do, since the resolver hook finds only names that were pinned here or on a
  // redirect.
  VTRY(check(*parsed, false));

  std::string body;
  // The base64 form wins when both are given; bodyText is used only if it is empty.
  if (!in.bodyBase64.empty()) {
    if (!base::Base64Decode(in.bodyBase64, &body)) return base::Fail(invalid("请求体 base64 解码失败：illegal base64 data"));
  } else {
    body = in.bodyText;
  }
  // Measured after decoding. The limit is 32 << 20 = 33554432 bytes, and a body of exactly that
  // size passes.
  if (static_cast<int64_t>(body.size()) > kMaxProxyBody) return base::Fail(invalid("请求体超过 32MB 限制"));

  netutil::Request req;
  req.url = raw;
  std::string method = base::ToUpper(base::TrimSpace(in.method));
  req.method = method.empty() ? "GET" : method;
  req.body = std::move(body);
  bool hasType = false, hasUA = false;
  for (const auto& [k, v] : in.headers) {
    std::string name = base::ToLower(base::TrimSpace(k));
    // Host follows from the checked URL and the length from the body; values from the plugin could
    // contradict either.
    if (name.empty() || name == "host" || name == "content-length") continue;
    if (name == "content-type") hasType = true;
    if (name == "user-agent") hasUA = true;
    netutil::SetHeader(req.headers, std::string(base::TrimSpace(k)), v);
  }
  // A Content-Type among the headers takes precedence over the contentType field.
  if (!hasType && !base::TrimSpace(in.contentType).empty()) netutil::SetHeader(req.headers, "Content-Type", in.contentType);
  if (!hasUA) netutil::SetHeader(req.headers, "User-Agent", "Mozilla/5.0 (compatible; VelmoraObsidianCompat/1.0)");

  int64_t ms = in.timeoutMs;
  // Anything under a second, including 0 and negative values, means the default: 500 becomes
  // 30000, 1000 stays, and 200000 is cut to 120000.
  if (ms < 1000) ms = 30000;
  if (ms > 120000) ms = 120000;

  const bool anyLoopbackPort = !allowed.empty();
  netutil::GuardOptions g;
  g.max_body = kMaxProxyBody;
  g.max_redirects = 20;  // the chain rule below is stricter
  g.proxy = env.proxy;
  // Loopback only reaches ports the check above let through; everything else the guard refuses.
  g.address_allowed = [anyLoopbackPort](const netutil::IP& ip) {
    // The hook sees an address without its port, so it cannot tell an allowed loopback port from a
    // closed one; check has decided that per URL. With an empty list, loopback is refused here as
    // well.
    return !isPrivateOrLoopbackIP(ip) || (anyLoopbackPort && netutil::IsLoopbackIP(ip));
  };
  g.resolver = [pins](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    std::lock_guard lock(pins->mu);
    auto it = pins->addr.find(base::ToLower(host));
    // A name without a pin fails instead of falling back to a system lookup, which could return an
    // address nobody checked.
    if (it == pins->addr.end()) return base::Fail(base::Error("无法解析目标地址", base::ErrorKind::kNetwork));
    return std::vector<std::string>{it->second};
  };
  g.check_redirect = [&](const netutil::URL& next, const netutil::Request&, int hops) -> base::Status {
    // Tested before the address, so a chain that is too long costs no further lookup.
    if (hops >= 9) return base::Fail(base::Error("重定向次数过多", base::ErrorKind::kNetwork));
    return check(next, true);
  };
  auto client = netutil::NewGuardedClient(std::chrono::milliseconds(ms), g);
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  ProxyResponse out;
  out.status = resp->status;
  for (const auto& [k, v] : resp->headers) {
    std::string name = base::ToLower(k);
    auto& slot = out.headers[name];
    // An empty slot takes the value as it is, later ones are appended: a header sent twice with a
    // and b ends as "a, b".
    slot = slot.empty() ? v : slot + ", " + v;
  }
  // Base64 lets binary answers such as images pass through JSON unchanged.
  out.bodyBase64 = base::Base64Encode(resp->body);
  return out;
}

namespace {

// Whole milliseconds since the epoch, or 0 if stat fails. For example, 5 s and 250000000 ns give
// 5250.
int64_t mtimeMillis(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// A TMPDIR that is set but empty counts as unset.
std::string tmpDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// rm refuses the places whose loss would wreck the machine or the workbench.
bool removalRefused(const std::string& path, const std::vector<std::string>& protectedDirs) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // A path that cannot be made absolute cannot be compared with the guarded places, so it is
  // refused.
  if (ec) return true;
  std::string clean = base::Clean(abs).string();
  if (clean.size() <= 3) return true;
  int parts = 0;
  for (auto& e : fs::path(clean)) {
    // The root appears as an element of its own and is not counted: "/data" has one part and is
    // refused, "/data/x" has two and goes on to the comparisons.
    if (e != "/" && !e.empty()) ++parts;
  }
  if (parts <= 1) return true;
  // The places refused are the guarded folders themselves and the folders above them; what lies
  // inside them can still be removed.
  std::vector<std::string> guarded = protectedDirs;
  guarded.push_back(base::HomeDir());
  guarded.push_back(tmpDir());
  guarded.push_back("/tmp");
  for (auto& g : guarded) {
    if (g.empty()) continue;
    // Compared with the folder both as written and as resolved, so that a differently spelled
    // TMPDIR or data root is still recognised.
    if (samePath(clean, g) || samePath(clean, base::Resolve(g).string())) return true;
    // Removing a folder that holds the data root removes the data root too.
    if (base::IsStrictlyWithin(clean, base::Clean(fs::absolute(g, ec)))) return true;
  }
  return false;
}

base::Json okJson() { return base::Json{{"ok", true}}; }

base::Error ioErr(const std::string& op, const std::string& path, const std::error_code& ec) {
  return base::Error(op + " " + path + ": " + ec.message(), base::ErrorKind::kIO);
}

}  // namespace

// Each branch returns, so reaching the end means the operation is unknown. The path is trimmed,
// whereas op has to match exactly.
base::Result<base::Json> ExecDesktopFS(const DesktopFSRequest& r, const std::vector<std::string>& protectedDirs) {
  std::string path(base::TrimSpace(r.path));
  if (path.empty()) return base::Fail(invalid("缺少路径参数"));
  std::error_code ec;
  const std::string& op = r.op;
  if (op == "readFile") {
    // Asking for the size first gives a clear message for large files. The read has the same limit
    // again, in case the file grows in between.
    auto size = fs::file_size(path, ec);
    if (ec) return base::Fail(ioErr("open", path, ec));
    if (size > static_cast<uintmax_t>(kMaxCopyBytes)) return base::Fail(invalid("文件超过 32MB 限制"));
    auto data = VTRY(base::ReadFileLimited(path, static_cast<size_t>(kMaxCopyBytes)));
    return base::Json{{"base64", base::Base64Encode(data)}, {"size", static_cast<int64_t>(data.size())}};
  }
  if (op == "writeFile") {
    std::string data;
    // With both data fields empty, an empty file is written.
    if (!r.dataBase64.empty()) {
      if (!base::Base64Decode(r.dataBase64, &data)) return base::Fail(invalid("illegal base64 data"));
    } else {
      data = r.dataText;
    }
    // A bare name like "note.md" has no parent path, so "." stands in. The result is not tested
    // here, because a missing folder makes the write below fail.
    fs::create_directories(fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path(), ec);
    VTRY(base::WriteFile(path, data));
    return base::Json{{"ok", true}, {"size", static_cast<int64_t>(data.size())}};
  }
  if (op == "readdir") {
    std::vector<std::pair<std::string, bool>> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code keeps one entry that cannot be examined, such as a dangling link,
      // from ending the listing; it is reported as not a folder.
      std::error_code e2;
      entries.emplace_back(it->path().filename().string(), it->is_directory(e2));
    }
    // The loop also stops on an error, so this test separates a broken listing from a finished
    // one.
    if (ec) return base::Fail(ioErr("open", path, ec));
    std::sort(entries.begin(), entries.end());
    base::Json list = base::Json::array();
    for (auto& [n, d] : entries) list.push_back(base::Json{{"name", n}, {"isDir", d}});
    return base::Json{{"entries", list}};
  }
  if (op == "stat") {
    auto st = fs::status(path, ec);
    // status can report a missing path without setting ec, so the not-found error is supplied
    // here.
    if (ec || !fs::exists(st)) return base::Fail(ioErr("stat", path, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    bool dir = fs::is_directory(st);
    int64_t size = dir ? 0 : static_cast<int64_t>(fs::file_size(path, ec));
    return base::Json{{"isFile", !dir}, {"isDir", dir}, {"size", size}, {"mtime", mtimeMillis(path)}};
  }
  if (op == "access" || op == "exists") {
    struct stat st{};
    // Any failure of stat answers false and not an error; since stat follows links, a dangling
    // link does not exist by this test.
    return base::Json{{"exists", ::stat(path.c_str(), &st) == 0}};
  }
  if (op == "mkdir") {
    if (r.recursive) {
      // An existing folder is fine in this mode, while the plain mkdir below fails on it.
      fs::create_directories(path, ec);
      if (ec) return base::Fail(ioErr("mkdir", path, ec));
    } else if (::mkdir(path.c_str(), 0755) != 0) {
      return base::Fail(base::ErrnoError("mkdir", path, errno));
    }
    return okJson();
  }
  if (op == "rm") {
    // Comes before the path is touched, and force does not get round it.
    if (removalRefused(path, protectedDirs)) return base::Fail(base::Error("安全拦截：拒绝删除根目录或系统主目录", base::ErrorKind::kPermission));
    // Looks at the link itself, so a dangling link can still be removed.
    auto st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) {
      if (r.force) return okJson();
      return base::Fail(base::ErrnoError("remove", path, ENOENT));
    }
    // Without recursive, a folder that is not empty makes remove fail.
    if (r.recursive) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    if (ec) return base::Fail(ioErr("remove", path, ec));
    return okJson();
  }
  if (op == "copyFile") {
    std::string dest(base::TrimSpace(r.destPath));
    if (dest.empty()) return base::Fail(invalid("缺少目标路径"));
    VTRY(copyFile(path, dest));
    return okJson();
  }
  if (op == "mkdtemp") {
    // The path is a prefix: "/x/job-" gives a folder in /x whose name starts with "job-", and a
    // bare "job-" goes to the temporary folder.
    fs::path p(path);
    std::string parent = p.parent_path().string();
    if (parent.empty() || parent == ".") parent = tmpDir();
    for (int i = 0; i < 10; ++i) {
      fs::path cand = fs::path(parent) / (p.filename().string() + base::RandomHex(3));
      // mkdir tests and claims the name in one step, so two callers cannot get the same folder.
      // Only a name already taken leads to another try, at most ten in all.
      if (::mkdir(cand.c_str(), 0700) == 0) return base::Json{{"path", cand.string()}};
      if (errno != EEXIST) return base::Fail(base::ErrnoError("mkdtemp", cand.string(), errno));
    }
    return base::Fail(base::Error("mkdtemp " + path + ": too many attempts", base::ErrorKind::kIO));
  }
  if (op == "realpath") {
    auto real = fs::canonical(path, ec);
    if (!ec) return base::Json{{"path", real.string()}};
    struct stat st{};
    // canonical fails on a dangling link although the link itself exists; such a path is answered
    // in absolute, cleaned form.
    if (::lstat(path.c_str(), &st) == 0) return base::Json{{"path", base::Clean(fs::absolute(path)).string()}};
    return base::Fail(ioErr("realpath", path, ec));
  }
  return base::Fail(invalid("不支持的文件系统操作：" + op));
}

base::Result<SpawnResponse> SpawnProcess(const base::Context& ctx, const SpawnRequest& r) {
  std::string exe(base::TrimSpace(r.executable));
  if (exe.empty()) return base::Fail(invalid("缺少可执行文件路径"));
  int64_t ms = r.timeoutMs;
  // Under a second means the default of three minutes, and the upper bound is five: 0 becomes
  // 180000 and 600000 becomes 300000.
  if (ms < 1000) ms = 180000;
  if (ms > 300000) ms = 300000;
  platform::ProcessOptions o;
  o.program = exe;
  o.args = r.args;
  if (!base::TrimSpace(r.cwd).empty()) o.dir = r.cwd;
  for (const auto& [k, v] : r.env) {
    if (!base::TrimSpace(k).empty()) o.env.emplace_back(k, v);
  }
  o.stdout_limit = kMaxSpawnOutput;
  o.stderr_limit = kMaxSpawnOutput;
  o.timeout = std::chrono::milliseconds(ms);
  o.kill_group_on_exit = true;
  SpawnResponse out;
  auto res = platform::Run(ctx, o);
  // A failed start is a normal answer, so the plugin receives the reason in the same shape as any
  // other run.
  if (!res) {
    out.exitCode = 1;
    out.error = res.error().message();
    return out;
  }
  out.stdout_ = std::move(res->stdout_data);
  out.stderr_ = std::move(res->stderr_data);
  if (res->Success()) out.exitCode = 0;
  else {
    out.exitCode = res->exit_code;
    // Leaving 0 here would make an unsuccessful run look like a good one.
    if (res->exit_code == 0) out.exitCode = -1;  // killed by the time limit
    out.error = res->ErrorText();
  }
  return out;
}

// Looks for a fixed list of tools in PATH order, and the first match wins; tools that are not
// found get no entry.
DesktopEnvInfo GetDesktopEnv() {
  DesktopEnvInfo e;
  e.tmpDir = tmpDir();
  e.homeDir = base::HomeDir();
  const char* p = std::getenv("PATH");
  e.pathEnv = p ? p : "";
  for (const char* name : {"node", "npm", "npx", "wechatsync", "picgo", "python", "python3", "git"}) {
    for (const auto& dir : base::Split(e.pathEnv, ":")) {
      // Shells read an empty PATH element as the current folder; here it is skipped.
      if (dir.empty()) continue;
      fs::path cand = fs::path(dir) / name;
      std::error_code ec;
      // Folders usually carry the execute bit too, so the regular-file test is needed beside
      // access.
      if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) {
        e.knownExecutables[name] = cand.string();
        break;
      }
    }
  }
  return e;
}

}  // namespace velmora::obsidian
