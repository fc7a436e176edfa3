// A reverse proxy to one HTTP host (the sidecars behind the local server): the request's method,
// path, query, headers and body go to the target, with the changes `rewrite` makes to the
// outgoing headers, and the answer streams back unchanged. A target that cannot be reached
// answers 502.
#pragma once

#include <functional>
#include <string>

#include "server/http/http.h"

namespace velmora::server::http {

class SingleHostReverseProxy {
 public:
  // target: "http://host:port" (no path). rewrite may be empty.
  SingleHostReverseProxy(std::string target, std::function<void(Headers&)> rewrite);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  std::string host_;
  int port_ = 80;
  std::function<void(Headers&)> rewrite_;
};

}  // namespace velmora::server::http
