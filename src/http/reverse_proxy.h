// A reverse proxy to one HTTP/1.1 host (the sidecars behind the local server): the request's
// method, path, query, headers and body go to the target, with the changes `rewrite` makes to the
// outgoing headers, and the answer comes back unchanged: whole when its length is known and
// modest, else streamed as it arrives. The call runs on the request's own thread over a kept
// connection. A target that cannot be reached or answers something that is not HTTP answers 502.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace velmora::http {

// Connection-level header fields, which a proxy never forwards in either direction.
bool IsHopByHop(std::string_view name);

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

}  // namespace velmora::http
