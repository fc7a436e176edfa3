// A fake companion web service on 127.0.0.1: a FakeHttpServer that checks the sign-in token on
// "/api/" paths (answering 401 {"code":"login_required"} without it), serves media files under
// any path given to AddFile, and otherwise answers what the test scripts.
#pragma once

#include <mutex>
#include <string>

#include "support/fake_http.h"

namespace velmora::testing {

class FakeSite {
 public:
  FakeSite();

  FakeHttpServer& http() { return http_; }
  std::string URL() const { return http_.URL(); }

  // The token that "/api/" paths accept ("Authorization: Bearer <token>"); empty = none needed.
  void SetToken(std::string token);
  // Serves bytes at an exact path (e.g. "/images/a/b.png") with the content type.
  void AddFile(std::string path, std::string bytes, std::string content_type);
  // Scripts an API answer (the token check still applies first).
  void API(std::string method, std::string path, FakeReply reply);
  void API(std::string method, std::string path, FakeHttpServer::Handler handler);

 private:
  bool Authorised(const RecordedRequest& r) const;
  FakeHttpServer http_;
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace velmora::testing
