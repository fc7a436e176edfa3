#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_text.h"
#include "base/strings.h"

namespace velmora::base {

namespace {

constexpr std::uint64_t kRawSubtype = 0x52;  // marks a binary value as spliced JSON text

void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // Go writes e-07 as e-7 and e+21 as e+21.
    size_t e = s.find('e');
    std::string mant(s.substr(0, e));
    std::string_view ex = s.substr(e + 1);
    char sign = ex[0];
    ex.remove_prefix(1);
    while (ex.size() > 1 && ex[0] == '0') ex.remove_prefix(1);
    out.append(mant);
    out.push_back('e');
    out.push_back(sign);
    out.append(ex);
    return;
  }
  out.append(s);
}

void newline(std::string& out, const MarshalOptions& opt, size_t depth) {
  out.push_back('\n');
  out.append(opt.prefix);
  for (size_t i = 0; i < depth; ++i) out.append(opt.indent);
}

// Writes a value that is not an array or object (or an empty one).
void writeLeaf(std::string& out, const Json& v, const MarshalOptions& opt) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null: out.append("null"); return;
    case T::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case T::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_float: appendFloat(out, v.get<double>()); return;
    case T::string: AppendJSONString(out, v.get_ref<const std::string&>(), opt.escape_html); return;
    case T::binary: {
      const auto& b = v.get_binary();
      if (b.has_subtype() && b.subtype() == kRawSubtype) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
      } else {
        out.append("null");
      }
      return;
    }
    case T::array: out.append("[]"); return;
    case T::object: out.append("{}"); return;
    case T::discarded: out.append("null"); return;
  }
}

// An explicit stack instead of recursion: values built in code have no depth limit, and a deep
// one must not exhaust the thread's stack.
void writeValue(std::string& out, const Json& root, const MarshalOptions& opt) {
  struct Frame {
    Json::const_iterator it, end;
    bool object;
    bool first;
  };
  std::vector<Frame> stack;
  const bool indent = !opt.indent.empty();
  const Json* v = &root;
  for (;;) {
    if ((v->is_array() || v->is_object()) && !v->empty()) {
      bool object = v->is_object();
      out.push_back(object ? '{' : '[');
      stack.push_back(Frame{v->cbegin(), v->cend(), object, true});
    } else {
      writeLeaf(out, *v, opt);
    }
    // Close every container that is done, then move to the next element.
    while (!stack.empty() && stack.back().it == stack.back().end) {
      if (indent) newline(out, opt, stack.size() - 1);
      out.push_back(stack.back().object ? '}' : ']');
      stack.pop_back();
    }
    if (stack.empty()) return;
    Frame& f = stack.back();
    if (!f.first) out.push_back(',');
    f.first = false;
    if (indent) newline(out, opt, stack.size());
    if (f.object) {
      AppendJSONString(out, f.it.key(), opt.escape_html);
      out.push_back(':');
      if (indent) out.push_back(' ');
    }
    v = &*f.it;
    ++f.it;
  }
}

const char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) {
    if (i > start) out.append(s.substr(start, i - start));
  };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) { ++i; continue; }
      flush(i);
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r == kRuneError && n == 1) {
      flush(i);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

std::string Marshal(const Json& v, const MarshalOptions& opt) {
  std::string out;
  out.reserve(256);
  writeValue(out, v, opt);
  return out;
}

std::string MarshalIndent(const Json& v, std::string_view indent) {
  MarshalOptions o;
  o.indent = indent;
  return Marshal(v, o);
}

Json RawJSON(std::string encoded) {
  return Json::binary(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), kRawSubtype);
}

bool IsRawJSON(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype;
}

std::string_view RawJSONText(const Json& v) {
  if (!IsRawJSON(v)) return {};
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

Json SortedKeys(const Json& v, bool deep) {
  if (v.is_array() && deep) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedKeys(e, true));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const Json*> m;
  for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = &it.value();
  Json out = Json::object();
  for (auto& [k, p] : m) out[k] = deep ? SortedKeys(*p, true) : *p;
  return out;
}

namespace {

// Builds the value like the library's own parser, but stops at kMaxJSONDepth and keeps the
// parser's message instead of throwing it.
class DepthLimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DepthLimitedBuilder(Json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    message_ = fmt::format("exceeded max depth of {}", kMaxJSONDepth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  std::string message_;
};

// The library's message without its "[json.exception...] " prefix and without the echo of what
// it last read (which can be the whole input).
std::string parserMessage(std::string msg) {
  size_t close = msg.find("] ");
  if (msg.rfind("[json.exception", 0) == 0 && close != std::string::npos) msg = msg.substr(close + 2);
  size_t echo = msg.find("; last read:");
  if (echo != std::string::npos) msg = msg.substr(0, echo);
  return TruncateRunes(msg, 200);
}

Result<Json> parse(std::string_view text, bool whole) {
  std::string fixed;
  std::string_view src = text;
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    src = fixed;
  }
  if (TrimSpace(src).empty()) return Fail("unexpected end of JSON input", ErrorKind::kInvalidArgument);
  Json j;
  DepthLimitedBuilder b(j);
  bool ok = Json::sax_parse(src.begin(), src.end(), &b, Json::input_format_t::json, /*strict=*/whole);
  if (!ok) {
    std::string msg = b.message().empty() ? std::string("invalid JSON") : parserMessage(b.message());
    return Fail(Error(std::move(msg), ErrorKind::kInvalidArgument));
  }
  return j;
}

// Where the rewriter writes: nowhere while what it writes is what the text already says at that
// place (it then only counts), in a buffer of its own from the first difference on.
class RewriteOut {
 public:
  explicit RewriteOut(const std::string& in) : in_(in) {}
  void append(const char* p, size_t n) {
    if (!apart_) {
      if (o_ + n <= in_.size() && (p == in_.data() + o_ || std::memcmp(in_.data() + o_, p, n) == 0)) {
        o_ += n;
        return;
      }
      apart_ = true;
      buf_.reserve(in_.size() + 16);  // compact text is seldom longer than what it came from
      buf_.assign(in_.data(), o_);
    }
    buf_.append(p, n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(char c) { append(&c, 1); }
  size_t size() const { return apart_ ? buf_.size() : o_; }
  std::string_view view() const { return apart_ ? std::string_view(buf_) : std::string_view(in_).substr(0, o_); }
  // The text written, in place of the one read.
  void finish(std::string& text) {
    if (apart_) {
      text.swap(buf_);
    } else {
      text.resize(o_);
    }
  }

 private:
  const std::string& in_;
  bool apart_ = false;
  size_t o_ = 0;
  std::string buf_;
};

// Reads JSON text in one linear pass and writes what Marshal writes for the value the library's
// parser would build from it (compact, HTML escaped, numbers in the writer's form). It accepts a
// subset of what that parser accepts and declines everything else, so that whatever it writes is
// exactly the tree's text. Text with nothing to decode or escape is copied as it stands.
class TextRewriter {
 public:
  TextRewriter(const std::string& in, std::vector<JSONMember>* members)
      : p_(in.data()), end_(in.data() + in.size()), out_(in), members_(members) {}

  // The first value (what follows it is not read); on success text becomes what was written.
  bool Run(std::string& text) {
    if (!value(0)) return false;
    out_.finish(text);
    return true;
  }

 private:
  bool value(size_t depth) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(size_t depth) {
    if (depth > kMaxJSONDepth) return false;
    ++p_;
    out_.push_back('{');
    const size_t keysFrom = keys_.size();
    const bool outermost = depth == 1 && members_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out_.push_back('}');
      return true;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      const size_t at = out_.size();
      if (!string(outermost ? &key : nullptr)) return false;
      keys_.emplace_back(at, out_.size() - at);
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      out_.push_back(':');
      if (outermost) members_->push_back(JSONMember{std::move(key), out_.size(), 0});
      if (!value(depth)) return false;
      if (outermost) members_->back().end = out_.size();
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        out_.push_back(',');
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      out_.push_back('}');
      break;
    }
    if (!uniqueKeys(keysFrom)) return false;
    keys_.resize(keysFrom);
    return true;
  }

  bool array(size_t depth) {
    if (depth > kMaxJSONDepth) return false;
    ++p_;
    out_.push_back('[');
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        out_.push_back(',');
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      out_.push_back(']');
      return true;
    }
  }

  // A string, written encoded; decoded (when asked) gets its value.
  bool string(std::string* decoded) {
    const char* s = ++p_;
    // The common case: nothing to decode or escape, so the text is its own encoding.
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out_.push_back('"');
        out_.append(s, static_cast<size_t>(p_ - s));
        out_.push_back('"');
        if (decoded) decoded->assign(s, static_cast<size_t>(p_ - s));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c == '<' || c == '>' || c == '&') break;
      // U+2028 and U+2029 (E2 80 A8/A9) are escaped; other characters starting with E2 are not.
      if (c == 0xE2 && end_ - p_ >= 3 && static_cast<unsigned char>(p_[1]) == 0x80 &&
          (static_cast<unsigned char>(p_[2]) & 0xFE) == 0xA8) {
        break;
      }
      ++p_;
    }
    // Otherwise the value is decoded and written as the writer writes any string.
    std::string local;
    std::string& v = decoded ? *decoded : local;
    v.assign(s, static_cast<size_t>(p_ - s));
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        v.append(run, static_cast<size_t>(p_ - run));
        ++p_;
        scratch_.clear();
        AppendJSONString(scratch_, v);
        out_.append(scratch_);
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      v.append(run, static_cast<size_t>(p_ - run));
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': v.push_back('"'); break;
        case '\\': v.push_back('\\'); break;
        case '/': v.push_back('/'); break;
        case 'b': v.push_back('\b'); break;
        case 'f': v.push_back('\f'); break;
        case 'n': v.push_back('\n'); break;
        case 'r': v.push_back('\r'); break;
        case 't': v.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a second half alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendRune(v, cp);  // halves were checked above: always a valid rune
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }

  bool hex4(uint32_t* cp) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    *cp = v;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out_.append(word);
    return true;
  }

  // The parser keeps an integer that fits as itself (a negative one as a signed number) and reads
  // anything else as a double.
  bool number() {
    const char* s = p_;
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
      integer = false;
    }
    if (integer) {
      char buf[24];
      std::to_chars_result w{};
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(s, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) w = std::to_chars(buf, buf + sizeof buf, v);
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(s, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) w = std::to_chars(buf, buf + sizeof buf, v);
      }
      if (w.ptr) {
        out_.append(buf, static_cast<size_t>(w.ptr - buf));
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(s, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    scratch_.clear();
    appendFloat(scratch_, d);
    out_.append(scratch_);
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The tree keeps a key named twice once, at its first place, with its last value: declined.
  bool uniqueKeys(size_t from) {
    const size_t n = keys_.size() - from;
    if (n < 2) return true;
    const std::string_view written = out_.view();
    auto text = [&](const std::pair<size_t, size_t>& k) { return written.substr(k.first, k.second); };
    if (n <= 8) {
      for (size_t i = from; i < keys_.size(); ++i) {
        for (size_t j = i + 1; j < keys_.size(); ++j) {
          if (text(keys_[i]) == text(keys_[j])) return false;
        }
      }
      return true;
    }
    std::vector<std::string_view> seen;
    seen.reserve(n);
    for (size_t i = from; i < keys_.size(); ++i) seen.push_back(text(keys_[i]));
    std::sort(seen.begin(), seen.end());
    return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
  }

  const char* p_;
  const char* end_;
  RewriteOut out_;
  std::vector<JSONMember>* members_;
  std::vector<std::pair<size_t, size_t>> keys_;  // encoded keys of the open objects, in out_
  std::string scratch_;  // a value's encoding on its way to out_
};

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parse(text, true); }

Result<Json> ParseFirstJSON(std::string_view text) { return parse(text, false); }

bool LooksLikeJSON(std::string_view text) { return ParseJSON(text).has_value(); }

bool RewriteFirstJSON(std::string& text, std::vector<JSONMember>* members) {
  if (members) members->clear();
  // The tree's way replaces invalid UTF-8 first; such text is left to it.
  if (!ValidUTF8(text) || TrimSpace(text).empty()) return false;
  return TextRewriter(text, members).Run(text);
}

Json NullableList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

}  // namespace velmora::base
