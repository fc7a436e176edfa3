// Request framing, read by the acceptor before any handler runs: where a request head ends, how
// long its body is, and the chunked body decoder. Everything here is linear in its input and
// strict where leniency would let two readers of one byte stream disagree about where a request
// ends (a line ended by a bare LF, two lengths, a length beside chunked framing, a chunk size that
// is not plain hex).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http {

// The most a request head may take, its closing blank line included.
inline constexpr size_t kMaxHeadBytes = size_t{256} << 10;
// The most one line of it may take with its CRLF: the request line (414 beyond) and each field
// line (431 beyond). The parser behind the acceptor takes no longer lines.
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxFieldLine = 8192;

// The methods the transport serves; any other well-formed method is answered 501.
inline constexpr std::string_view kServedMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// The end of the head in buf (the offset just past its blank line), or npos. Scanning resumes at
// *scanned, which is advanced, so that a head arriving in pieces is scanned once.
size_t FindHeadEnd(std::string_view buf, size_t* scanned);

struct RequestHead {
  std::string method;
  std::string target;  // as sent: the path and everything after the first "?"
  std::vector<std::pair<std::string, std::string>> fields;  // as sent, values trimmed
  bool has_length = false;
  uint64_t length = 0;  // saturates: a length past what fits is simply too large
  bool chunked = false;
  bool expect_continue = false;
  // The head as the parser behind the acceptor gets it: without the framing fields, which the
  // acceptor has dealt with (it hands the body over whole), without Range, and with every "?" of
  // the query after the first escaped, which that parser would refuse. Handlers get target and
  // fields as sent.
  std::string forwarded;

  bool HasBody() const { return chunked || length > 0; }
};

// Why a head is refused: the answer's status, and its "error" and "code" (fixed texts). The
// connection closes after it.
struct HeadRefusal {
  int status = 0;  // 0: the head is acceptable
  std::string message;
  std::string code;
  explicit operator bool() const { return status != 0; }
};

// Parses the head (the bytes up to and including its blank line): 400 for a head that could be
// framed otherwise by another reader or names no path, 414 and 431 for lines too long, 501 for a
// method or transfer coding the transport does not serve.
HeadRefusal ParseRequestHead(std::string_view head, RequestHead* out);

// Decodes a chunked body as its bytes arrive. Chunk extensions and trailers are read and dropped.
class ChunkedDecoder {
 public:
  enum class Result { kMore, kDone, kBad };
  // Consumes from data what belongs to the body (*used: how much), appending chunk data to body
  // through append(ptr, n), which returns false to stop (the caller's limit): Feed then returns
  // kMore with *stopped set.
  template <typename Append>
  Result Feed(std::string_view data, size_t* used, Append&& append, bool* stopped);

  // The size of the chunk being read, once its size line is complete (for limit checks).
  uint64_t ChunkLeft() const { return left_; }

 private:
  enum class Step { kSize, kSizeSpace, kExt, kSizeLF, kData, kDataCR, kDataLF, kTrailerStart, kTrailer, kTrailerLF, kEndLF, kDone };
  static constexpr unsigned kMaxSizeDigits = 15;  // 2^60: far past any limit, never overflows
  static constexpr size_t kMaxLine = 4096;        // one chunk extension or trailer line
  static constexpr size_t kMaxTrailers = size_t{64} << 10;
  Step step_ = Step::kSize;
  unsigned digits_ = 0;
  uint64_t size_ = 0;
  uint64_t left_ = 0;
  size_t line_ = 0;
  size_t trailers_ = 0;
};

template <typename Append>
ChunkedDecoder::Result ChunkedDecoder::Feed(std::string_view data, size_t* used, Append&& append, bool* stopped) {
  *stopped = false;
  size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto bad = [&] {
    *used = i;
    return Result::kBad;
  };
  while (i < data.size()) {
    char c = data[i];
    switch (step_) {
      case Step::kSize: {
        int v = hex(c);
        if (v >= 0) {
          if (++digits_ > kMaxSizeDigits) return bad();
          size_ = size_ * 16 + static_cast<uint64_t>(v);
          ++i;
          break;
        }
        if (digits_ == 0) return bad();
        if (c == ';') {
          step_ = Step::kExt;
          line_ = 0;
        } else if (c == ' ' || c == '\t') {
          step_ = Step::kSizeSpace;
        } else if (c == '\r') {
          step_ = Step::kSizeLF;
        } else {
          return bad();
        }
        ++i;
        break;
      }
      case Step::kSizeSpace:  // white space is allowed only before an extension
        if (c == ';') {
          step_ = Step::kExt;
          line_ = 0;
        } else if (c == '\r') {
          step_ = Step::kSizeLF;
        } else if (c != ' ' && c != '\t') {
          return bad();
        }
        ++i;
        break;
      case Step::kExt:
        if (c == '\r') {
          step_ = Step::kSizeLF;
        } else if (c == '\n' || ++line_ > kMaxLine) {
          return bad();
        }
        ++i;
        break;
      case Step::kSizeLF:
        if (c != '\n') return bad();
        ++i;
        if (size_ == 0) {
          step_ = Step::kTrailerStart;
        } else {
          left_ = size_;
          step_ = Step::kData;
        }
        break;
      case Step::kData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - i));
        if (!append(data.data() + i, n)) {
          *used = i;
          *stopped = true;
          return Result::kMore;
        }
        i += n;
        left_ -= n;
        if (left_ == 0) step_ = Step::kDataCR;
        break;
      }
      case Step::kDataCR:
        if (c != '\r') return bad();
        step_ = Step::kDataLF;
        ++i;
        break;
      case Step::kDataLF:
        if (c != '\n') return bad();
        step_ = Step::kSize;
        digits_ = 0;
        size_ = 0;
        ++i;
        break;
      case Step::kTrailerStart:
        if (c == '\r') {
          step_ = Step::kEndLF;
        } else if (c == '\n') {
          return bad();
        } else {
          step_ = Step::kTrailer;
          line_ = 1;
          if (++trailers_ > kMaxTrailers) return bad();
        }
        ++i;
        break;
      case Step::kTrailer:
        if (c == '\r') {
          step_ = Step::kTrailerLF;
        } else if (c == '\n' || ++line_ > kMaxLine || ++trailers_ > kMaxTrailers) {
          return bad();
        }
        ++i;
        break;
      case Step::kTrailerLF:
        if (c != '\n') return bad();
        step_ = Step::kTrailerStart;
        ++i;
        break;
      case Step::kEndLF:
        if (c != '\n') return bad();
        step_ = Step::kDone;
        ++i;
        *used = i;
        return Result::kDone;
      case Step::kDone:
        *used = i;
        return Result::kDone;
    }
  }
  *used = i;
  return step_ == Step::kDone ? Result::kDone : Result::kMore;
}

}  // namespace velmora::http
