// A public code host on 127.0.0.1 for skill and market downloads: raw files under GitHub-like
// paths (/<owner>/<repo>/<branch>/<path>) and Gitee-like paths (/<owner>/<repo>/raw/<branch>/<path>),
// zips, HTML pages, 404s (everything not added) and oversize bodies. Downloads reach it through
// GuardedLoopbackClient, whose guard admits only the loopback address.
#pragma once

#include <memory>
#include <string>

#include "netutil/http.h"
#include "support/fake_http.h"

namespace velmora::testing {

class FakeCodeHost {
 public:
  FakeCodeHost() = default;

  // http://127.0.0.1:<port>/<owner>/<repo>/<branch>/<path> (GitHub-like raw file).
  std::string RawFile(const std::string& owner, const std::string& repo, const std::string& branch,
                      const std::string& path, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // http://127.0.0.1:<port>/<owner>/<repo>/raw/<branch>/<path> (Gitee-like raw file).
  std::string GiteeFile(const std::string& owner, const std::string& repo, const std::string& branch,
                        const std::string& path, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // Any path with any reply (HTML pages, zips, errors).
  std::string Serve(const std::string& path, FakeReply reply);
  // A body of n bytes.
  std::string Oversize(const std::string& path, size_t n);
  std::string URL(const std::string& path) const { return http.URL() + path; }

  FakeHttpServer http;
};

// A guarded client (as production uses for outside addresses) whose guard admits 127.0.0.1 only.
std::shared_ptr<netutil::Client> GuardedLoopbackClient(base::Duration timeout, int64_t maxBody);

}  // namespace velmora::testing
