// What the transport writes of a handler's answer, on a kept connection with a request behind it:
// a declared length is never overrun and an answer that breaks it ends its connection, only final
// statuses go out, 204 and 304 carry neither length nor body, HEAD keeps its GET's length, and
// the fields the transport sets for a handler never come from the client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/raw_http.h"
#include "http/http.h"

namespace velmora::http {
namespace {

// /stream/<declared>/<sent>: a streamed answer that declares one length and writes another, in
// pieces of 3; /status/<n>: that status with a body; /whole: a body of 6 with a wrong length
// field of the handler's; /fields: the transport fields the handler sees; else "next".
class Answers {
 public:
  Answers() : srv_([](ResponseWriter& w, Request& r) { handle(w, r); }) {
    port = srv_.Bind("127.0.0.1", 0);
    serving_ = std::thread([this] { srv_.Serve(); });
  }
  ~Answers() {
    srv_.Shutdown(std::chrono::seconds(2));
    serving_.join();
  }
  int port = -1;

 private:
  static void handle(ResponseWriter& w, Request& r) {
    if (r.path.rfind("/stream/", 0) == 0) {
      const std::string rest = r.path.substr(8);
      const int64_t declared = std::stoll(rest.substr(0, rest.find('/')));
      const size_t sent = std::stoul(rest.substr(rest.find('/') + 1));
      w.Header().Set("Content-Type", "text/plain");
      w.Stream(
          [sent](StreamSink& s) {
            std::string all(sent, 'b');
            for (size_t at = 0; at < all.size(); at += 3) {
              if (!s.Write(std::string_view(all).substr(at, 3))) return;
            }
          },
          declared);
      return;
    }
    if (r.path.rfind("/status/", 0) == 0) {
      w.Header().Set("Content-Length", "4");
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(std::stoi(r.path.substr(8)));
      w.Write("body");
      return;
    }
    if (r.path == "/whole") {
      w.Header().Set("Content-Length", "99");
      w.Header().Set("Transfer-Encoding", "chunked");
      w.Write("abcdef");
      return;
    }
    if (r.path == "/fields") {
      std::string out;
      for (const char* k : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        for (const auto& v : r.headers.Values(k)) out += std::string(k) + "=" + v + ";";
      }
      w.Write(out);
      return;
    }
    w.Write("next");
  }

  Server srv_;
  std::thread serving_;
};

std::string request(const std::string& method, const std::string& target, const std::string& fields = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// Everything the server sends until it closes the connection (or the receive time ends).
std::string readToEnd(int fd, std::string rest) {
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) rest.append(buf, size_t(n));
  return rest;
}

std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
std::string headOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 2); }

TEST(Answers, AStreamKeepsItsDeclaredLengthOrEndsItsConnection) {
  Answers t;
  struct Case {
    std::string path;
    bool kept;        // the connection serves the request behind it
    size_t received;  // body bytes that reach the client
  };
  const Case cases[] = {
      {"/stream/9/9", true, 9},
      {"/stream/10/11", false, 9},  // the piece that would overrun is never written
      {"/stream/9/10", false, 9},   // the length is met, then overrun
      {"/stream/9/5", false, 5},
      {"/stream/-1/7", true, 7},  // chunked
      {"/stream/0/0", true, 0},
      {"/stream/0/3", true, 0},  // declared empty: nothing of it is sent, and the length says 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = testing::ConnectLoopback(t.port, 30);
    ASSERT_GE(fd, 0);
    // Both requests in one write: the second waits behind the first.
    ASSERT_TRUE(testing::SendAll(fd, request("GET", c.path) + request("GET", "/next")));
    std::string rest;
    if (c.kept) {
      std::string a = testing::ReadAnswer(fd, &rest);
      ASSERT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
      std::string body = bodyOf(a);
      if (c.path == "/stream/-1/7") {
        EXPECT_NE(a.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_EQ(body, "3\r\nbbb\r\n3\r\nbbb\r\n1\r\nb\r\n0\r\n\r\n");
      } else {
        EXPECT_NE(a.find("Content-Length: " + std::to_string(c.received) + "\r\n"), std::string::npos) << a;
        EXPECT_EQ(body, std::string(c.received, 'b'));
      }
      std::string next = testing::ReadAnswer(fd, &rest);
      EXPECT_EQ(bodyOf(next), "next") << next;
    } else {
      std::string all = readToEnd(fd, rest);
      ASSERT_EQ(all.substr(0, 12), "HTTP/1.1 200") << all;
      EXPECT_EQ(bodyOf(all), std::string(c.received, 'b'));  // and no answer to /next
    }
    ::close(fd);
  }
}

TEST(Answers, OnlyFinalStatusesGoOutAndBodilessOnesHaveNoLength) {
  Answers t;
  int fd = testing::ConnectLoopback(t.port, 30);
  ASSERT_GE(fd, 0);
  std::string rest;
  for (int status : {100, 101, 103, 199, 0, -1, 600, 1000, 65535}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(testing::SendAll(fd, request("GET", "/status/" + std::to_string(status)) + request("GET", "/next")));
    std::string a = testing::ReadAnswer(fd, &rest);
    if (status == 0) {  // no status set: the body makes it 200
      EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
    } else {
      ASSERT_EQ(a.substr(0, 12), "HTTP/1.1 502") << a;
      EXPECT_NE(a.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << a;
      EXPECT_EQ(bodyOf(a), "{\"error\":\"处理程序返回了无效的状态码 " + std::to_string(status) +
                               "\",\"code\":\"bad_status\"}\n");
    }
    EXPECT_EQ(bodyOf(testing::ReadAnswer(fd, &rest)), "next");
  }
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    for (const char* method : {"GET", "HEAD", "DELETE"}) {
      ASSERT_TRUE(testing::SendAll(fd, request(method, "/status/" + std::to_string(status)) + request("GET", "/next")));
      std::string a = testing::ReadAnswer(fd, &rest);
      EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 " + std::to_string(status)) << a;
      EXPECT_EQ(a.find("Content-Length"), std::string::npos) << a;
      EXPECT_EQ(a.find("Transfer-Encoding"), std::string::npos) << a;
      EXPECT_EQ(a.substr(a.size() - 4), "\r\n\r\n");
      // A body after the head would be read as the next answer.
      EXPECT_EQ(bodyOf(testing::ReadAnswer(fd, &rest)), "next");
    }
  }
  // 200 keeps its own body and the length of it, not the handler's field.
  ASSERT_TRUE(testing::SendAll(fd, request("GET", "/status/200")));
  EXPECT_EQ(bodyOf(testing::ReadAnswer(fd, &rest)), "body");
  ::close(fd);
}

TEST(Answers, AWholeAnswerIsFramedByTheTransportAndHeadKeepsItsGetsLength) {
  Answers t;
  int fd = testing::ConnectLoopback(t.port, 30);
  ASSERT_GE(fd, 0);
  std::string rest;
  ASSERT_TRUE(testing::SendAll(fd, request("GET", "/whole") + request("HEAD", "/whole") + request("GET", "/next")));
  std::string get = testing::ReadAnswer(fd, &rest);
  EXPECT_EQ(bodyOf(get), "abcdef");
  EXPECT_EQ(get.find("Transfer-Encoding"), std::string::npos) << get;
  EXPECT_NE(get.find("Content-Length: 6\r\n"), std::string::npos) << get;
  std::string head = testing::ReadAnswer(fd, &rest, true);
  EXPECT_EQ(headOf(head), headOf(get));  // the same fields, the same length, no body
  EXPECT_EQ(bodyOf(testing::ReadAnswer(fd, &rest)), "next");
  // A streamed answer to HEAD: its declared length, nothing of the stream.
  ASSERT_TRUE(testing::SendAll(fd, request("HEAD", "/stream/9/9") + request("GET", "/next")));
  std::string streamed = testing::ReadAnswer(fd, &rest, true);
  EXPECT_NE(streamed.find("Content-Length: 9\r\n"), std::string::npos) << streamed;
  EXPECT_EQ(bodyOf(testing::ReadAnswer(fd, &rest)), "next");
  ::close(fd);
}

TEST(Answers, TheTransportsOwnFieldsNeverComeFromTheClient) {
  Answers t;
  int fd = testing::ConnectLoopback(t.port, 30);
  ASSERT_GE(fd, 0);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
  const std::string want = "REMOTE_ADDR=127.0.0.1;REMOTE_PORT=" + std::to_string(ntohs(self.sin_port)) +
                           ";LOCAL_ADDR=127.0.0.1;LOCAL_PORT=" + std::to_string(t.port) + ";";
  std::string rest;
  for (const std::string fields : {"", "REMOTE_ADDR: 10.9.8.7\r\nremote_port: 1\r\nLOCAL_ADDR: 6.6.6.6\r\nLocal_Port: 2\r\n",
                                   "REMOTE_ADDR:\r\nREMOTE_ADDR: 10.0.0.1, 127.0.0.1\r\n"}) {
    SCOPED_TRACE(fields);
    ASSERT_TRUE(testing::SendAll(fd, request("GET", "/fields", fields) + request("GET", "/next")));
    EXPECT_EQ(bodyOf(testing::ReadAnswer(fd, &rest)), want);
    EXPECT_EQ(bodyOf(testing::ReadAnswer(fd, &rest)), "next");
  }
  ::close(fd);
}

}  // namespace
}  // namespace velmora::http
