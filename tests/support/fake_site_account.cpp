/*
 * Scripts account and device sign-in answers on top of a FakeSite. Device-flow routes go straight
 * to its HTTP server because the client has no token yet, while Answer registers through the site
 * and so gets its token check.
 */
#include "support/fake_site_account.h"

#include <nlohmann/json.hpp>

namespace velmora::testing {

FakeSiteAccount::FakeSiteAccount() {}

void FakeSiteAccount::Device(std::string deviceCode, std::string userCode, int64_t interval, int64_t expiresIn,
                             std::string verificationUrl) {
  nlohmann::json j{{"deviceCode", deviceCode},
                   {"userCode", userCode},
                   {"verificationUrl", verificationUrl},
                   {"interval", interval},
                   {"expiresIn", expiresIn}};
  http().Reply("POST", kDevice, FakeReply::Json(j.dump()));
}

void FakeSiteAccount::TokenAnswers(std::vector<FakeReply> replies) {
  http().ReplySequence("POST", kDeviceToken, std::move(replies));
}

FakeReply FakeSiteAccount::Error(int status, const std::string& code, const std::string& message) {
  return FakeReply::Json(nlohmann::json{{"code", code}, {"message", message}}.dump(), status);
}

// These four share status 400, so a client polling for the token has to tell them apart by the
// code field.
FakeReply FakeSiteAccount::Pending() { return Error(400, "authorization_pending"); }
FakeReply FakeSiteAccount::SlowDown() { return Error(400, "slow_down"); }
FakeReply FakeSiteAccount::Denied() { return Error(400, "access_denied"); }
FakeReply FakeSiteAccount::Expired() { return Error(400, "expired_token"); }

FakeReply FakeSiteAccount::Granted(const std::string& token, const std::string& username) {
  nlohmann::json j{{"token", token},
                   {"scopes", {"publish", "library", "studio"}},
                   {"user", {{"id", 7}, {"username", username}, {"displayName", username}}}};
  return FakeReply::Json(j.dump());
}

void FakeSiteAccount::Answer(const std::string& method, const std::string& path, std::string body, int status,
                             std::chrono::milliseconds delay) {
  // With status 403 and body "banned" the answer is {"code":"banned","message":"banned"}. Below
  // 400 the body is sent unchanged, so it must already be JSON.
  FakeReply r = status >= 400 ? Error(status, body, body) : FakeReply::Json(std::move(body), status);
  r.delay = delay;
  site_.API(method, path, r);
}

}  // namespace velmora::testing
