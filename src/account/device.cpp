/*
 * Runs the device-code sign-in against the web service and reads the signed-in account.
 * StartDevice obtains a device code and the address the user has to open, PollDevice then
 * exchanges that code for a token, one request per call, and Me asks for the account with the
 * login. Repeating the poll, waiting between tries and storing the token are left to the caller.
 * Answers that aren't JSON objects are treated as empty ones, so missing fields read as empty text
 * or 0.
 */
#include "account/device.h"

#include <fstream>

#include "base/strings.h"
#include "site/paths.h"

namespace velmora::account {

using base::Json;

namespace {

// Strips one pair of equal quotes: "Debian" in double quotes loses them, while a lone quote stays.
// Escapes inside the quotes are left as they are.
std::string unquote(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t num(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

}  // namespace

// Reads the file to its end, so the last line of each key wins and PRETTY_NAME is preferred
// wherever it stands. A file that can't be opened yields no lines and ends in "Linux".
std::string osDisplayName() {
  std::ifstream in("/etc/os-release");
  std::string line, name, pretty;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = unquote(line.substr(12));
    else if (line.rfind("NAME=", 0) == 0) name = unquote(line.substr(5));
  }
  if (!pretty.empty()) return pretty;
  if (!name.empty()) return name;
  return "Linux";
}

std::string clientName(const std::string& version) {
  return "Velmora工作台 " + version + " · " + osDisplayName();
}

base::Result<DeviceStart> StartDevice(const site::Client& c, const base::Context& ctx) {
  std::string name = clientName(c.version());
  Json body{{"clientName", name},
            {"scopes", Json::array({"publish", "library", "studio"})},
            {"platform", "linux/amd64"},
            {"client", "desktop"}};
  Json out;
  auto st = c.Public(ctx, "POST", site::paths::kAuthDevice, &body, &out);
  if (!st) {
    const auto* ae = st.error().As<site::APIError>();
    // Only a refused scope is worth a second try; transport errors and other service errors go
    // straight back.
    if (!ae || ae->Code != "invalid_scope") return base::Fail(st.error());
    Json basic{{"clientName", name}, {"scopes", Json::array({"publish", "library"})}};
    // Cleared so that nothing from the refused request mixes into the second answer.
    out = Json();
    VTRY(c.Public(ctx, "POST", site::paths::kAuthDevice, &basic, &out));
  }
  if (!out.is_object()) out = Json::object();
  DeviceStart d;
  d.deviceCode = str(out, "deviceCode");
  d.userCode = str(out, "userCode");
  d.verificationUrl = str(out, "verificationUrl");
  d.expiresIn = num(out, "expiresIn");
  d.interval = num(out, "interval");
  if (!d.verificationUrl.empty() && d.verificationUrl.front() == '/') d.verificationUrl = c.Base() + d.verificationUrl;
  return d;
}

// Writes *state only when it returns an error, so state must not be null; pending and successful
// answers carry their word in PollResult::state instead.
base::Result<PollResult> PollDevice(const site::Client& c, const base::Context& ctx, const std::string& deviceCode,
                                    std::string* state) {
  Json body{{"deviceCode", deviceCode}};
  Json out;
  auto st = c.Public(ctx, "POST", site::paths::kAuthDeviceToken, &body, &out);
  PollResult r;
  if (!st) {
    const auto* ae = st.error().As<site::APIError>();
    std::string code = ae ? ae->Code : std::string();
    // Both words mean "ask again later", and count only with status 400. The result then has no
    // token, and the caller can tell slow_down by r.state.
    if (ae && ae->Status == 400 && (code == "authorization_pending" || code == "slow_down")) {
      r.state = code;
      return r;
    }
    if (code == "access_denied") {
      *state = code;
      return base::Fail("已在网页上拒绝授权");
    }
    if (code == "expired_token") {
      *state = code;
      return base::Fail("授权码已过期，请重新登录");
    }
    *state = "";
    return base::Fail(st.error());
  }
  if (!out.is_object()) out = Json::object();
  TokenResult t;
  t.token = str(out, "token");
  if (auto it = out.find("scopes"); it != out.end()) t.scopes = *it;
  if (auto it = out.find("user"); it != out.end() && it->is_object()) t.user = *it;
  // A success answer without a token can't sign anyone in, so it becomes an error with an empty
  // state word.
  if (t.token.empty()) {
    *state = "";
    return base::Fail("网站返回无法解析：缺少令牌");
  }
  r.token = std::move(t);
  r.state = "ok";
  return r;
}

base::Result<Json> Me(const site::Client& c, const base::Context& ctx) {
  Json out;
  VTRY(c.Do(ctx, "GET", site::paths::kAuthMe, nullptr, &out));
  if (!out.is_object()) out = Json::object();
  return out;
}

}  // namespace velmora::account
