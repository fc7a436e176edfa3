// The account side of the fake web service: the device-code flow (start, then a scripted
// sequence of token answers: pending, slow_down, denied, expired, granted), the account, token
// list and revocation, economy, check-in and level. Built on FakeSite; requests are recorded by
// its server. The device routes need no token; the others go through FakeSite's token check.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_site.h"

namespace velmora::testing {

class FakeSiteAccount {
 public:
  static constexpr const char* kDevice = "/api/auth/device";
  static constexpr const char* kDeviceToken = "/api/auth/device/token";
  static constexpr const char* kMe = "/api/auth/me";
  static constexpr const char* kTokens = "/api/auth/tokens";
  static constexpr const char* kEconomy = "/api/economy";
  static constexpr const char* kCheckin = "/api/wallet/checkin";
  static constexpr const char* kLevel = "/api/me/level";

  FakeSiteAccount();

  FakeSite& site() { return site_; }
  FakeHttpServer& http() { return site_.http(); }
  std::string URL() const { return site_.URL(); }
  size_t Count(std::string_view path) { return site_.http().Count(path); }

  // POST /api/auth/device answers this device code (interval and expiresIn in seconds).
  void Device(std::string deviceCode, std::string userCode, int64_t interval, int64_t expiresIn,
              std::string verificationUrl = "/device");
  // Successive answers of POST /api/auth/device/token; the last one repeats.
  void TokenAnswers(std::vector<FakeReply> replies);
  static FakeReply Pending();
  static FakeReply SlowDown();
  static FakeReply Denied();
  static FakeReply Expired();
  // The token with the user {"id": 7, "username": username}.
  static FakeReply Granted(const std::string& token, const std::string& username);

  // A JSON answer for one of the paths above; with a status of 400 or more, body is the error
  // code and the answer {"code": body, "message": body}.
  void Answer(const std::string& method, const std::string& path, std::string body, int status = 200,
              std::chrono::milliseconds delay = {});
  static FakeReply Error(int status, const std::string& code, const std::string& message = {});

 private:
  FakeSite site_;
};

}  // namespace velmora::testing
