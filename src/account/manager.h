// The account with the companion web service, one Manager per process: the device-code sign-in
// (one attempt at a time, polled by a background task), sign-out with revocation of the token,
// the account answer that notices a token the service no longer accepts, the balance, check-in
// and creator level, and the one pending deep-link intent.
//
// "Signed in" means a non-empty sign-in token is stored. The token is a secret: it is read from
// the secret store once, kept in memory, and never logged or answered. Network calls and events
// are made without holding the sign-in lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/deeplink.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "site/client.h"

namespace velmora::account {

// Everything the account reads and writes; absent functions do nothing.
struct AccountEnv {
  // The web-service client; null counts as signed out.
  std::function<std::shared_ptr<site::Client>()> site;
  // The secret store entry "site-token".
  std::function<base::Result<std::string>()> loadToken;
  std::function<base::Status(const std::string&)> saveToken;
  std::function<base::Status()> deleteToken;
  // Key-value entries of the store (account_user, balance_cache); a missing entry reads null.
  std::function<base::Json(const std::string& key)> kvGet;
  std::function<void(const std::string& key, const base::Json& v)> kvSet;
  std::function<void(const std::string& type, const base::Json& data)> emit;
  std::function<void(const std::string& url)> openURL;
  std::function<void()> showMain;
  std::function<void()> invalidateCommunityCache;
  // Runs after a sign-in, in its own task: the resource sync, then the auto-share scan.
  std::function<void()> afterSignIn;
  // Whether the agent-skill profile holds a login of its own, and its user name.
  std::function<std::pair<std::string, bool>()> skillAuth;
  // How long the discovery wall waits for the service's three documents.
  base::Duration discoverDeadline = std::chrono::seconds(5);
};

// The texts of the sign-in state.
inline constexpr const char* kMsgLoginTimeout = "登录授权已超时，请重新发起登录";
inline constexpr const char* kMsgTokenRejected = "登录授权已失效，请重新登录（本地创作不受影响）";

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(AccountEnv env);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The stored token in memory (read from the secret store on first use); empty when signed out.
  std::string Token();
  bool LoggedIn();

  // Sign-in (the login routes). Start fails only when the service refuses a device code.
  base::Result<base::Json> LoginStart(const base::Context& ctx);
  base::Json LoginStatus(bool check);
  base::Json LoginCancel();
  // Revokes the current token on the service (errors ignored) and forgets it locally.
  void Logout(const base::Context& ctx);
  // The account answer (GET /api/account).
  base::Json Account(const base::Context& ctx);
  base::Json Snapshot();
  // Offers one early wake-up to the running poll task.
  void NudgeLoginPoll();

  // Economy (GET /api/account/balance, POST /api/account/checkin, GET /api/account/level).
  base::Json Balance(const base::Context& ctx);
  base::Result<base::Json> Checkin(const base::Context& ctx);
  base::Result<base::Json> Level(const base::Context& ctx);

  // The discovery wall (GET /api/site/discover): never an error, at worst an empty offline
  // wall.
  base::Json Discover(const base::Context& ctx);

  // Deep links: handles one raw link; Pending takes the pending intent (null when none).
  void HandleDeepLink(std::string_view raw);
  base::Json TakePendingDeepLink();

  // Spacing added to every wait after a "not yet" answer.
  static constexpr std::chrono::milliseconds kPollSlack{450};

 private:
  struct Attempt;
  using SysTime = std::chrono::system_clock::time_point;

  // The snapshot reads the token kept in memory only: a keyring prompt never runs under the
  // sign-in lock (the public calls load the token before they take it).
  base::Json snapshotLocked();
  std::string cachedToken();
  void resetLocked();
  void pollLogin(std::shared_ptr<Attempt> a, base::Duration first);
  // Done, and the wait before the next exchange.
  std::pair<bool, base::Duration> tryExchangeDevice(const std::shared_ptr<Attempt>& a);
  void emit(const std::string& type, const base::Json& data);
  // Forgets the token after the service rejected it (no event).
  void dropRejectedToken();
  void setToken(std::optional<std::string> tok);
  base::Json commonKeys(base::Json j);

  AccountEnv env_;

  std::mutex tokMu_;
  bool tokLoaded_ = false;
  std::string token_;

  std::mutex mu_;  // the sign-in state
  bool active_ = false, checking_ = false;
  std::string deviceCode_, userCode_, verifyURL_, status_, errMsg_;
  int64_t intervalSec_ = 0, pollCount_ = 0;
  base::Clock::time_point lastPollAt_{};
  SysTime nextCheckAt_{}, expiresAt_{};
  base::Json user_;  // null: none
  std::shared_ptr<Attempt> attempt_;

  std::mutex dlMu_;
  std::optional<DeepLinkIntent> pendingDL_;

  std::atomic<bool> checkinBusy_{false};
};

// True only for JSON text that decodes as an object with at least one key.
bool hasNonEmptyJSONObject(std::string_view raw);

}  // namespace velmora::account
