// The shared file answer: types, ranges, conditions, folders of an embedded tree.
#include <gtest/gtest.h>

#include <fstream>

#include "http/static_file.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace velmora::embedded {
// Checks the answers of ServeContent, ServeFile and ServeFS: content type, length, ranges,
// conditional headers, missing files and folder redirects. Each answer is written to a
// RecordingWriter, so status, headers and body can be compared without a socket. The same file
// logic is fed from memory, from a temporary folder on disk and from the embedded tree declared
// here.
const base::EmbeddedFS& servertestweb();
}

namespace velmora::http {
namespace {

using testing::MakeRequest;

// Sets the Etag on the writer before ServeContent runs, because the conditional headers are judged
// against it. data is only a view; temporaries passed by the tests live until the end of the full
// expression, which covers the call.
RecordingWriter serve(Request r, std::string_view data, std::string name = "a.txt",
                      std::optional<SysTime> mod = std::nullopt, std::string etag = {}) {
  RecordingWriter w;
  if (!etag.empty()) w.Header().Set("Etag", etag);
  ServeContent(w, r, name, mod, Content::FromMemory(data));
  return w;
}

TEST(ServeContent, TypesAndLength) {
  auto w = serve(MakeRequest("GET", "/x"), "hello", "a.css");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(w.headers().Get("Content-Length"), "5");
  EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
  // A name without an extension leaves only the bytes to tell the type by. The explicit length is
  // the 8 signature bytes plus 4 of filler.
  EXPECT_EQ(serve(MakeRequest("GET", "/x"), std::string("\x89PNG\r\n\x1a\nxxxx", 12), "noext").headers().Get("Content-Type"),
            "image/png");
  EXPECT_EQ(serve(MakeRequest("GET", "/x"), "<!DOCTYPE html><p>", "noext").headers().Get("Content-Type"),
            "text/html; charset=utf-8");
  EXPECT_EQ(serve(MakeRequest("GET", "/x"), std::string("\x01\x02", 2), "noext").headers().Get("Content-Type"),
            "application/octet-stream");
  // HEAD sends no body but still announces the length that GET would have.
  auto head = serve(MakeRequest("HEAD", "/x"), "hello");
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.headers().Get("Content-Length"), "5");
}

TEST(ServeContent, Ranges) {
  const std::string data = "0123456789";
  // With 10 bytes the last position is 9. "-3" means the last three, so it starts at 10 - 3 = 7,
  // and an end of 100 is cut to 9. A start of 10 overlaps nothing and gives 416 with the size in
  // Content-Range. "0-9,0-9" asks for 20 bytes, more than the file, so the whole file is sent with
  // 200.
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=4-2", 416, "invalid range\n", "bytes */10"},
      {"items=1-2", 416, "invalid range\n", "bytes */10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the whole: the whole
  };
  for (const auto& c : cases) {
    auto w = serve(MakeRequest("GET", "/x", {{"Range", c.range}}), data);
    EXPECT_EQ(w.Code(), c.status) << c.range;
    EXPECT_EQ(w.Body(), c.body) << c.range;
    EXPECT_EQ(w.headers().Get("Content-Range"), c.contentRange) << c.range;
  }
  auto multi = serve(MakeRequest("GET", "/x", {{"Range", "bytes=0-1,8-9"}}), data);
  EXPECT_EQ(multi.Code(), 206);
  std::string ct = multi.headers().Get("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u);
  // The boundary is read from the header, so the comparison works for whatever value the server
  // picked.
  std::string boundary = ct.substr(ct.find('=') + 1);
  // Every part repeats its own range and type. The line break before a boundary belongs to the
  // delimiter, so the first one has none, and the last boundary ends in two dashes.
  EXPECT_EQ(multi.Body(), "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                          "\r\n--" + boundary + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
                          "\r\n--" + boundary + "--\r\n");
  // The length counts the part headers and boundaries too, not just the 4 bytes of data.
  EXPECT_EQ(multi.headers().Get("Content-Length"), std::to_string(multi.Body().size()));
}

TEST(ServeContent, Conditions) {
  // A whole second, because HTTP dates carry no fractions. The formatted date then equals the
  // file's time exactly, which the "not modified since" and "dated if-range" cases rely on.
  SysTime mod = std::chrono::system_clock::from_time_t(1700000000);
  std::string date = FormatHTTPDate(mod);
  std::string later = FormatHTTPDate(mod + std::chrono::hours(1));
  std::string earlier = FormatHTTPDate(mod - std::chrono::hours(1));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
  } cases[] = {
      {"plain", {}, "GET", 200},
      {"not modified since", {{"If-Modified-Since", date}}, "GET", 304},
      {"modified since", {{"If-Modified-Since", earlier}}, "GET", 200},
      {"etag matches", {{"If-None-Match", "\"v1\""}}, "GET", 304},
      {"weak etag matches", {{"If-None-Match", "W/\"v1\""}}, "GET", 304},
      {"etag wins over date", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", later}}, "GET", 200},
      {"none-match on POST", {{"If-None-Match", "*"}}, "POST", 412},
      {"if-match fails", {{"If-Match", "\"v2\""}}, "GET", 412},
      {"if-match ok", {{"If-Match", "\"v1\""}}, "GET", 200},
      {"unmodified since fails", {{"If-Unmodified-Since", earlier}}, "GET", 412},
      {"stale if-range sends whole", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, "GET", 200},
      {"fresh if-range sends part", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, "GET", 206},
      {"dated if-range", {{"Range", "bytes=0-0"}, {"If-Range", date}}, "GET", 206},
  };
  // Every case runs against the same file, with the tag "v1" and the time mod; only method and
  // headers differ. A failed If-Range does not fail the request, it just drops the range and sends
  // everything with 200.
  for (auto& c : cases) {
    auto w = serve(MakeRequest(c.method, "/x", c.headers), "abc", "a.txt", mod, "\"v1\"");
    EXPECT_EQ(w.Code(), c.status) << c.name;
    // A 304 leaves Last-Modified out, while the 200, 206 and 412 answers carry it.
    EXPECT_EQ(w.headers().Get("Last-Modified"), c.status == 304 ? "" : date) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(w.Body(), "") << c.name;
    }
  }
}

TEST(ServeFile, DiskFilesAndMissingOnes) {
  velmora::testing::TempDir dir;
  auto p = dir.Write("f.json", "{\"a\":1}");
  RecordingWriter w;
  ServeFile(w, MakeRequest("GET", "/x", {{"Range", "bytes=1-3"}}), p);
  EXPECT_EQ(w.Code(), 206);
  // Positions 1 to 3 of {"a":1} are the quote, the letter and the closing quote.
  EXPECT_EQ(w.Body(), "\"a\"");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_FALSE(w.headers().Get("Last-Modified").empty());
  RecordingWriter missing;
  ServeFile(missing, MakeRequest("GET", "/x"), dir.path() / "nope");
  EXPECT_EQ(missing.Code(), 404);
  RecordingWriter folder;
  // ServeFile answers a folder as if it were missing, with no listing or redirect; ServeFS below
  // does both.
  ServeFile(folder, MakeRequest("GET", "/x"), dir.path());
  EXPECT_EQ(folder.Code(), 404);
}

TEST(ServeFS, FoldersAndIndexRedirects) {
  const auto& fs = embedded::servertestweb();
  RecordingWriter w;
  ServeFS(w, MakeRequest("GET", "/js"), fs, "js");
  // The slash matters because the listing uses relative links: from /js a browser would resolve
  // obsidian-shim.js to the root instead of the folder.
  EXPECT_EQ(w.Code(), 301);
  EXPECT_EQ(w.headers().Get("Location"), "/js/");
  RecordingWriter list;
  ServeFS(list, MakeRequest("GET", "/js/"), fs, "js");
  EXPECT_EQ(list.Code(), 200);
  EXPECT_NE(list.Body().find("<a href=\"obsidian-shim.js\">obsidian-shim.js</a>"), std::string::npos);
  RecordingWriter idx;
  ServeFS(idx, MakeRequest("GET", "/index.html"), fs, "index.html");
  // The index page has one address, its folder. Asking for it by name redirects to "/", and the
  // root request below returns the page itself and not a listing.
  EXPECT_EQ(idx.Code(), 301);
  EXPECT_EQ(idx.headers().Get("Location"), "/");
  RecordingWriter root;
  ServeFS(root, MakeRequest("GET", "/"), fs, "");
  EXPECT_EQ(root.Code(), 200);
  EXPECT_EQ(root.Body(), "<!doctype html><title>index</title>");
  RecordingWriter none;
  ServeFS(none, MakeRequest("GET", "/x.js"), fs, "x.js");
  EXPECT_EQ(none.Code(), 404);
}

}  // namespace
}  // namespace velmora::http
