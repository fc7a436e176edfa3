/*
 * Answers requests for static content held on disk, in memory or in an embedded tree. ServeFile
 * and ServeFS turn a name into a Content and hand it to ServeContent, which settles the
 * preconditions first, then the content type, then the byte ranges, and writes the body last.
 * Headers have to be complete before WriteHeader, so an early answer sets what it needs and
 * returns at once. An Etag or Content-Type that the caller put on the writer beforehand is used as
 * it stands.
 */
#include "http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "base/ids.h"
#include "base/strings.h"
#include "media/content_type.h"
#include "netutil/url.h"

namespace velmora::http {

namespace {

constexpr int64_t kStreamAbove = int64_t{1} << 20;  // bodies larger than this are streamed
// Upper bound of one read while streaming, so the buffer stays this small however large the file
// is.
constexpr size_t kChunk = 64 * 1024;

struct Range {
  int64_t start = 0;
  int64_t length = 0;
  // The last byte is named inclusively, hence the - 1: start 0 and length 500 of 1234 bytes give
  // "bytes 0-499/1234".
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// Takes digits only, so a sign or an inner space fails. At most 18 digits keep v below 10^18,
// which fits int64_t without overflow. On failure *out is left untouched.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Go's parseRange: nullopt for a syntax error; an empty list when no range overlaps.
std::optional<std::vector<Range>> ParseRanges(std::string_view s, int64_t size, bool* no_overlap) {
  *no_overlap = false;
  std::vector<Range> out;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  bool overlap_fail = false;
  for (const auto& part : base::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = base::TrimSpace(part);
    // Empty items are skipped, so "bytes=" alone yields an empty list without no_overlap, and the
    // whole body is sent.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view start = base::TrimSpace(ra.substr(0, dash));
    std::string_view end = base::TrimSpace(ra.substr(dash + 1));
    Range r;
    // Suffix form: "-500" asks for the last 500 bytes, which for size 1234 gives start 734 and
    // length 500. A count above the size is cut to the whole body.
    if (start.empty()) {
      if (end.empty() || end[0] == '-') return std::nullopt;
      int64_t n;
      if (!ParseInt(end, &n)) return std::nullopt;
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i;
      if (!ParseInt(start, &i)) return std::nullopt;
      // A range that starts past the last byte is dropped, and the request fails only if no other
      // range is left.
      if (i >= size) {
        overlap_fail = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e;
        if (!ParseInt(end, &e) || r.start > e) return std::nullopt;
        // An end past the body is pulled back to the last byte: "1000-5000" of 1234 bytes gives e
        // = 1233 and length 234.
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (overlap_fail && out.empty()) *no_overlap = true;
  return out;
}

// Strong or weak comparison of one ETag against an If-(None-)Match list.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  // Without an ETag nothing matches, not even "*".
  if (etag.empty()) return false;
  auto strip = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  for (const auto& part : base::Split(list, ",")) {
    std::string_view t = base::TrimSpace(part);
    if (t == "*") return true;
    // Weak comparison ignores the W/ prefix on both sides, so W/"a" equals "a"; strong comparison
    // fails as soon as either side has it.
    if (weak) {
      if (strip(t) == strip(etag)) return true;
    } else if (t.substr(0, 2) != "W/" && etag.substr(0, 2) != "W/" && t == etag) {
      return true;
    }
  }
  return false;
}

// HTTP dates carry whole seconds. Comparing at that precision keeps a time with a fraction from
// looking newer than the date sent for it.
std::chrono::seconds Secs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
}

// A 304 has no body, so the headers describing one are dropped. Last-Modified goes too when an
// Etag is there to validate by.
void WriteNotModified(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  if (w.Header().Has("Etag")) w.Header().Del("Last-Modified");
  w.WriteHeader(304);
}

// Quotes are escaped too, because ServeFS puts the result inside a quoted attribute as well as in
// text.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Keeps a view, not a copy: the bytes must stay alive for as long as the Content is used.
Content Content::FromMemory(std::string_view data) {
  Content c;
  c.size = static_cast<int64_t>(data.size());
  c.memory = data;
  return c;
}

std::string FormatHTTPDate(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed English names, since strftime would follow the locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<SysTime> ParseHTTPDate(std::string_view s) {
  std::tm tm{};
  std::string str(s);
  const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Trailing text rejects the date. The second format is the older one, as in "Monday, 02-Jan-06
  // 15:04:05 GMT"; tm is cleared because a failed strptime may have filled part of it. An empty
  // string fails both, so an absent header counts as no condition.
  if (!end || *end) {
    tm = {};
    end = strptime(str.c_str(), "%A, %d-%b-%y %H:%M:%S GMT", &tm);
    if (!end || *end) return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::optional<SysTime> modtime, const Content& content) {
  Headers& hd = w.Header();
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  std::string etag = hd.Get("Etag");
  // A time at or before the epoch counts as unknown: no Last-Modified is set and the date
  // conditions are skipped.
  bool has_mod = modtime && Secs(*modtime).count() > 0;
  if (has_mod) hd.Set("Last-Modified", FormatHTTPDate(*modtime));

  // Preconditions, in the order HTTP gives them.
  std::string if_match = r.headers.Get("If-Match");
  // If-Match, when present, decides alone; the date is looked at only without it.
  if (!if_match.empty()) {
    if (!ETagListMatches(if_match, etag, false)) {
      w.WriteHeader(412);
      return;
    }
  } else if (auto ius = ParseHTTPDate(r.headers.Get("If-Unmodified-Since")); ius && has_mod) {
    if (Secs(*modtime) > Secs(*ius)) {
      w.WriteHeader(412);
      return;
    }
  }
  std::string if_none = r.headers.Get("If-None-Match");
  if (!if_none.empty()) {
    // A match means the client already holds this version. If the header is present but does not
    // match, If-Modified-Since is not consulted.
    if (ETagListMatches(if_none, etag, true)) {
      if (get_or_head) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    }
  } else if (get_or_head && has_mod) {
    if (auto ims = ParseHTTPDate(r.headers.Get("If-Modified-Since")); ims && Secs(*modtime) <= Secs(*ims)) {
      WriteNotModified(w);
      return;
    }
  }

  std::string ctype = hd.Get("Content-Type");
  if (!hd.Has("Content-Type")) {
    ctype = media::TypeByExtension(name);
    if (ctype.empty()) {
      std::string head;
      if (content.memory) {
        head = std::string(content.memory->substr(0, 512));
      } else if (content.read_at) {
        content.read_at(0, static_cast<size_t>(std::min<int64_t>(512, content.size)), &head);
      }
      ctype = media::DetectContentType(head);
    }
    hd.Set("Content-Type", ctype);
  }

  int64_t size = content.size;
  std::string range_h = r.headers.Get("Range");
  if (!range_h.empty() && get_or_head) {
    // If-Range: a range applies only while the validator still matches.
    std::string if_range = r.headers.Get("If-Range");
    if (!if_range.empty()) {
      bool ok = false;
      // A quote or W/ marks an ETag, compared strongly, so a weak one does not let the range
      // through. A date must equal modtime exactly; being later is not enough.
      if (if_range.front() == '"' || if_range.rfind("W/", 0) == 0) {
        ok = ETagListMatches(if_range, etag, false);
      } else if (auto t = ParseHTTPDate(if_range); t && has_mod) {
        ok = Secs(*t) == Secs(*modtime);
      }
      if (!ok) range_h.clear();
    }
  }
  std::vector<Range> ranges;
  if (!range_h.empty() && get_or_head) {
    bool no_overlap = false;
    auto parsed = ParseRanges(range_h, size, &no_overlap);
    if (!parsed || no_overlap) {
      hd.Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, no_overlap ? "invalid range: failed to overlap" : "invalid range", 416);
      return;
    }
    int64_t sum = 0;
    for (const auto& rg : *parsed) sum += rg.length;
    // For size 1000, "0-799,200-999" sums to 1600, so ranges stays empty and the answer is a plain
    // 200.
    if (sum <= size) ranges = std::move(*parsed);  // more than the whole: send the whole
  }

  hd.Set("Accept-Ranges", "bytes");
  // Gives both sources one signature. It refers to content, so it must not outlive this call; the
  // streaming branch copies read_at instead.
  auto read = [&content](int64_t off, int64_t n, std::string* out) -> bool {
    if (content.memory) {
      out->assign(content.memory->substr(static_cast<size_t>(off), static_cast<size_t>(n)));
      return true;
    }
    return content.read_at && content.read_at(off, static_cast<size_t>(n), out);
  };

  int status = 200;
  int64_t start = 0, length = size;
  std::string multipart;
  bool is_multi = false;
  if (ranges.size() == 1) {
    status = 206;
    start = ranges[0].start;
    length = ranges[0].length;
    hd.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    is_multi = true;
    std::string boundary = base::RandomHex(30);
    // The parts are built in memory first, because Content-Length needs their exact total, for
    // HEAD as well.
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string piece;
      if (!read(ranges[i].start, ranges[i].length, &piece)) {
        Error(w, "500 Internal Server Error", 500);
        return;
      }
      // The CRLF before a later delimiter ends the previous part's data, so the first delimiter
      // has none.
      multipart += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      multipart += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      multipart += "Content-Type: " + ctype + "\r\n\r\n";
      multipart += piece;
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    hd.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  if (status == 200 && w.Status() == 0) {
    // keep 200
  }
  hd.Set("Content-Length", std::to_string(is_multi ? static_cast<int64_t>(multipart.size()) : length));

  if (is_multi) {
    w.WriteHeader(status);
    if (r.method != "HEAD") w.Write(multipart);
    return;
  }
  if (length > kStreamAbove && !content.memory && w.CanStream()) {
    w.WriteHeader(status);
    if (r.method == "HEAD") {
      w.Stream([](StreamSink&) {}, length);
      return;
    }
    // Copied by value, so the callback does not depend on content; for ServeFile the copy also
    // keeps the descriptor open.
    auto reader = content.read_at;
    w.Stream(
        [reader, start, length](StreamSink& sink) {
          int64_t off = start, left = length;
          std::string buf;
          while (left > 0) {
            size_t n = static_cast<size_t>(std::min<int64_t>(left, kChunk));
            // A read may return less than n, so progress follows buf.size(). An empty one ends the
            // loop, which would otherwise never advance.
            if (!reader(off, n, &buf) || buf.empty() || !sink.Write(buf)) return;
            off += static_cast<int64_t>(buf.size());
            left -= static_cast<int64_t>(buf.size());
          }
        },
        length);
    return;
  }
  std::string body;
  // The read comes before WriteHeader, so that a failure can still be answered with 500.
  if (r.method != "HEAD" && length > 0 && !read(start, length, &body)) {
    Error(w, "500 Internal Server Error", 500);
    return;
  }
  w.WriteHeader(status);
  if (r.method != "HEAD") w.Write(body);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) {
      Error(w, "403 Forbidden", 403);
    } else {
      Error(w, "404 page not found", 404);
    }
    return;
  }
  // std::function copies its callable, so the copies share one descriptor, closed when the last of
  // them goes. This also covers the early return below.
  auto closer = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st{};
  // Asking the open descriptor rather than the path ties type and size to the very file being
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error(w, "404 page not found", 404);
    return;
  }
  Content c;
  c.size = st.st_size;
  // pread takes its own offset and leaves the file position alone. Short reads are continued; at
  // end of file out is cut to what was read and the result is still true.
  c.read_at = [closer](int64_t off, size_t n, std::string* out) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(*closer, out->data() + got, n - got, off + static_cast<int64_t>(got));
      if (k < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    out->resize(got);
    return true;
  };
  SysTime mt = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  ServeContent(w, r, file.filename().string(), mt, c);
}

void ServeFS(ResponseWriter& w, const Request& r, const base::EmbeddedFS& fs, std::string_view name) {
  std::string n(name);
  while (!n.empty() && n.back() == '/') n.pop_back();
  if (n == ".") n.clear();
  const std::string& url = r.path;
  if (url.size() >= 11 && url.compare(url.size() - 11, 11, "/index.html") == 0) {
    Redirect(w, r, "./", 301);
    return;
  }
  bool is_dir = n.empty() || fs.IsDir(n);
  if (is_dir) {
    if (!url.empty() && url.back() != '/') {
      // Only the last element is used, as the target is relative: "docs/api" gives "api/".
      std::string base = n.empty() ? std::string() : n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1);
      Redirect(w, r, base + "/", 301);
      return;
    }
    std::string index = n.empty() ? "index.html" : n + "/index.html";
    if (auto data = fs.Read(index)) {
      // No modification time is passed for embedded files, so the date conditions do not apply to
      // them.
      ServeContent(w, r, "index.html", std::nullopt, Content::FromMemory(*data));
      return;
    }
    std::string list = "<pre>\n";
    for (const auto& e : fs.ReadDir(n)) {
      // A folder's name ends in "/", which stays a separator in the link.
      bool sub = !e.empty() && e.back() == '/';
      std::string href = netutil::PathEscape(sub ? std::string_view(e).substr(0, e.size() - 1) : e) + (sub ? "/" : "");
      // The href is escaped twice, first for the URL, then for the attribute.
      list += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(e) + "</a>\n";
    }
    list += "</pre>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(list);
    return;
  }
  auto data = fs.Read(n);
  if (!data) {
    Error(w, "404 page not found", 404);
    return;
  }
  ServeContent(w, r, n, std::nullopt, Content::FromMemory(*data));
}

}  // namespace velmora::http
