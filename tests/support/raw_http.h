// A deliberately small HTTP/1.1 client over a plain socket, so that tests control every byte
// sent (odd Host headers, huge bodies) and see every byte answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <strings.h>

namespace velmora::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(const std::string& name) const {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      size_t colon = head.find(':', pos);
      size_t eol = head.find("\r\n", pos);
      if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
      if (strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 && colon - pos == name.size()) {
        size_t v = colon + 1;
        while (v < head.size() && head[v] == ' ') ++v;
        return head.substr(v, (eol == std::string::npos ? head.size() : eol) - v);
      }
    }
    return {};
  }
};

inline int ConnectLoopback(int port, int timeout_sec = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeout_sec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Sends a raw request (Connection: close is the caller's business) and reads to EOF.
inline RawResponse RawExchange(int port, const std::string& request) {
  RawResponse r;
  int fd = ConnectLoopback(port);
  if (fd < 0) return r;
  SendAll(fd, request);
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    std::string dec;
    size_t p = 0;
    while (p < r.body.size()) {
      size_t eol = r.body.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(r.body.c_str() + p, nullptr, 16);
      if (n == 0) break;
      dec += r.body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    r.body = dec;
  }
  return r;
}

// Reads one answer (its head and a Content-Length or chunked body, as sent) from a connection
// that stays open; empty when the connection ends first or nothing comes within the socket's
// receive time. Bytes of the answers after it stay in `rest` for the next call. An answer to HEAD
// (head_only), a 204 and a 304 end with their head.
inline std::string ReadAnswer(int fd, std::string* rest = nullptr, bool head_only = false) {
  std::string all = rest ? std::move(*rest) : std::string();
  char buf[4096];
  for (;;) {
    size_t end = all.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t total = std::string::npos;
      size_t cl = all.find("Content-Length: ");
      if (head_only || all.compare(8, 5, " 204 ") == 0 || all.compare(8, 5, " 304 ") == 0) {
        total = end + 4;
      } else if (cl != std::string::npos && cl < end) {
        total = end + 4 + std::stoul(all.substr(cl + 16, 20));
      } else if (all.find("Transfer-Encoding: chunked") < end) {
        size_t last = all.find("\r\n0\r\n\r\n", end + 2);
        if (last != std::string::npos) total = last + 7;
      }
      if (total != std::string::npos && all.size() >= total) {
        if (rest) *rest = all.substr(total);
        all.resize(total);
        return all;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    all.append(buf, static_cast<size_t>(n));
  }
}

inline RawResponse Request(int port, const std::string& method, const std::string& target,
                           const std::map<std::string, std::string>& headers = {}, const std::string& body = {},
                           const std::string& host = "127.0.0.1") {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n" + body;
  return RawExchange(port, req);
}

}  // namespace velmora::testing
