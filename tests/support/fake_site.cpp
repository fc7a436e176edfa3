/*
 * Puts a bearer-token check in front of scripted API routes on a fake HTTP server, while files are
 * served without it.
 */
#include "support/fake_site.h"

namespace velmora::testing {

FakeSite::FakeSite() {}

void FakeSite::SetToken(std::string token) {
  std::lock_guard<std::mutex> l(mu_);
  token_ = std::move(token);
}

bool FakeSite::Authorised(const RecordedRequest& r) const {
  std::lock_guard<std::mutex> l(mu_);
  // Reads the token per request, so SetToken also affects routes that are already registered.
  return token_.empty() || r.Header("Authorization") == "Bearer " + token_;
}

void FakeSite::AddFile(std::string path, std::string bytes, std::string content_type) {
  http_.Reply("GET", std::move(path), FakeReply::Bytes(std::move(bytes), std::move(content_type)));
}

void FakeSite::API(std::string method, std::string path, FakeReply reply) {
  API(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeSite::API(std::string method, std::string path, FakeHttpServer::Handler handler) {
  // The lambda owns a copy of handler but only points to this site. The handler runs after
  // Authorised has released mu_.
  http_.Handle(std::move(method), std::move(path), [this, handler](const RecordedRequest& r) {
    if (!Authorised(r)) {
      return FakeReply::Json(R"({"code":"login_required","message":"请先登录"})", 401);
    }
    return handler(r);
  });
}

}  // namespace velmora::testing
