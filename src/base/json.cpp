#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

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

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parse(text, true); }

Result<Json> ParseFirstJSON(std::string_view text) { return parse(text, false); }

bool LooksLikeJSON(std::string_view text) { return ParseJSON(text).has_value(); }

Json NullableList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace velmora::base
