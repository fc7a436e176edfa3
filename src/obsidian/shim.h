// The back-end half of the editor's imitation of the desktop application: the request proxy for
// plugins' requestUrl, the file-system bridge and process spawning for trusted plugins, and the
// facts about the desktop environment that plugins ask for.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "netutil/http.h"
#include "netutil/ipaddr.h"

namespace velmora::obsidian {

struct ProxyRequest {
  std::string url, method, contentType;
  std::map<std::string, std::string> headers;
  std::string bodyText, bodyBase64;
  int64_t timeoutMs = 0;
};
const base::FieldTable<ProxyRequest>& JsonTable(const ProxyRequest*);

struct ProxyResponse {
  int64_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, values joined with ", "
  std::string bodyBase64;
};
const base::FieldTable<ProxyResponse>& JsonTable(const ProxyResponse*);

// How the proxy finds addresses and the system proxy; empty members use the system's own.
struct ProxyEnv {
  netutil::Resolver resolver;
  netutil::ProxyFunc proxy;
};

inline constexpr int64_t kMaxProxyBody = int64_t(32) << 20;

// Loopback, private, link-local, unspecified and the other ranges an outside address must not
// reach (the guarded client's own classes, IPv4-in-IPv6 forms included).
bool isPrivateOrLoopbackIP(const netutil::IP& ip);

// One HTTP request for a plugin. Loopback targets need their port in allowedPorts; private
// addresses are refused (also after name lookup and on each of at most nine redirects). Names are
// resolved here and the connection goes to the checked address, also when a system proxy carries
// the request. A response body over 32 MiB fails.
base::Result<ProxyResponse> ProxyHTTPRequest(const base::Context& ctx, const std::vector<int>& allowedPorts,
                                             const ProxyRequest& req, const ProxyEnv& env = {});

struct DesktopFSRequest {
  std::string op, path, destPath, dataBase64, dataText;
  bool recursive = false, force = false;
};
const base::FieldTable<DesktopFSRequest>& JsonTable(const DesktopFSRequest*);

// One file-system operation; protectedDirs (the data root) are refused by "rm" together with "/",
// one-component paths, the home folder and the system temporary folder.
base::Result<base::Json> ExecDesktopFS(const DesktopFSRequest& req, const std::vector<std::string>& protectedDirs);

struct SpawnRequest {
  std::string executable;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  int64_t timeoutMs = 0;
};
const base::FieldTable<SpawnRequest>& JsonTable(const SpawnRequest*);

struct SpawnResponse {
  int64_t exitCode = 0;
  std::string stdout_, stderr_, error;
};
base::Json ToJson(const SpawnResponse& r);

inline constexpr size_t kMaxSpawnOutput = 4u << 20;

// Runs a program with its arguments (never a shell). Only an empty executable is an error; a
// program that cannot start answers exitCode 1 with error set.
base::Result<SpawnResponse> SpawnProcess(const base::Context& ctx, const SpawnRequest& req);

struct DesktopEnvInfo {
  std::string platform = "linux", tmpDir, homeDir, pathSep = "/", delimiter = ":", pathEnv;
  std::map<std::string, std::string> knownExecutables;
};
base::Json ToJson(const DesktopEnvInfo& e);
DesktopEnvInfo GetDesktopEnv();

}  // namespace velmora::obsidian
