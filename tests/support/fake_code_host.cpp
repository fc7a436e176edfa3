/*
 * Puts download fixtures on the embedded loopback HTTP server: the file helpers build a path in
 * their host's layout and hand it to Serve, which adds a GET route and returns the full address
 * for the code under test.
 */
#include "support/fake_code_host.h"

namespace velmora::testing {

std::string FakeCodeHost::Serve(const std::string& path, FakeReply reply) {
  // Serving the same path again overrides the earlier answer, because the server prefers the
  // newest route.
  http.Reply("GET", path, std::move(reply));
  return URL(path);
}

std::string FakeCodeHost::RawFile(const std::string& owner, const std::string& repo, const std::string& branch,
                                  const std::string& path, std::string body, std::string contentType) {
  return Serve("/" + owner + "/" + repo + "/" + branch + "/" + path, FakeReply::Bytes(std::move(body), contentType));
}

std::string FakeCodeHost::GiteeFile(const std::string& owner, const std::string& repo, const std::string& branch,
                                    const std::string& path, std::string body, std::string contentType) {
  return Serve("/" + owner + "/" + repo + "/raw/" + branch + "/" + path,
               FakeReply::Bytes(std::move(body), contentType));
}

std::string FakeCodeHost::Oversize(const std::string& path, size_t n) {
  return Serve(path, FakeReply::Bytes(std::string(n, 'x'), "application/octet-stream"));
}

std::shared_ptr<netutil::Client> GuardedLoopbackClient(base::Duration timeout, int64_t maxBody) {
  netutil::GuardOptions o;
  o.address_allowed = [](const netutil::IP& ip) { return ip.String() == "127.0.0.1"; };
  o.max_body = maxBody;
  return netutil::NewGuardedClient(timeout, o);
}

}  // namespace velmora::testing
