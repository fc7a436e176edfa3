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

void writeValue(std::string& out, const Json& v, const MarshalOptions& opt, int depth);

void newline(std::string& out, const MarshalOptions& opt, int depth) {
  out.push_back('\n');
  out.append(opt.prefix);
  for (int i = 0; i < depth; ++i) out.append(opt.indent);
}

void writeValue(std::string& out, const Json& v, const MarshalOptions& opt, int depth) {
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
    case T::array: {
      if (v.empty()) { out.append("[]"); return; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!opt.indent.empty()) newline(out, opt, depth + 1);
        writeValue(out, e, opt, depth + 1);
      }
      if (!opt.indent.empty()) newline(out, opt, depth);
      out.push_back(']');
      return;
    }
    case T::object: {
      if (v.empty()) { out.append("{}"); return; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!opt.indent.empty()) newline(out, opt, depth + 1);
        AppendJSONString(out, it.key(), opt.escape_html);
        out.push_back(':');
        if (!opt.indent.empty()) out.push_back(' ');
        writeValue(out, it.value(), opt, depth + 1);
      }
      if (!opt.indent.empty()) newline(out, opt, depth);
      out.push_back('}');
      return;
    }
    case T::discarded: out.append("null"); return;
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
  writeValue(out, v, opt, 0);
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

Result<Json> ParseJSON(std::string_view text) {
  std::string fixed;
  std::string_view src = text;
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    src = fixed;
  }
  Json j = Json::parse(src.begin(), src.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    if (TrimSpace(text).empty()) return Fail("unexpected end of JSON input", ErrorKind::kInvalidArgument);
    return Fail("invalid JSON", ErrorKind::kInvalidArgument);
  }
  return j;
}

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

FieldReader::FieldReader(const Json& obj, std::string context) : obj_(obj), ctx_(std::move(context)) {}

const Json* FieldReader::Get(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end()) {
    // Go matches keys case-insensitively when no exact key exists.
    for (auto i = obj_.begin(); i != obj_.end(); ++i) {
      if (EqualFold(i.key(), key)) return &i.value();
    }
    return nullptr;
  }
  return &*it;
}

bool FieldReader::Has(std::string_view key) const { return Get(key) != nullptr; }

void FieldReader::fail(std::string_view key, std::string_view want, const Json& got) {
  if (err_) return;
  std::string where = ctx_.empty() ? std::string(key) : ctx_ + "." + std::string(key);
  err_ = Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", JsonTypeName(got), where, want),
               ErrorKind::kInvalidArgument);
}

FieldReader& FieldReader::Str(std::string_view key, std::string& out) {
  const Json* v = Get(key);
  if (!v || v->is_null()) return *this;
  if (v->is_string()) out = v->get<std::string>();
  else fail(key, "string", *v);
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  const Json* v = Get(key);
  if (!v || v->is_null()) return *this;
  if (v->is_boolean()) out = v->get<bool>();
  else fail(key, "bool", *v);
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int64_t& out) {
  const Json* v = Get(key);
  if (!v || v->is_null()) return *this;
  if (v->is_number_integer()) out = v->get<int64_t>();
  else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out = v->get<int64_t>();
  else fail(key, "int", *v);
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int& out) {
  int64_t x = out;
  Int(key, x);
  if (x > INT32_MAX || x < INT32_MIN) {
    fail(key, "int", *Get(key));
  } else {
    out = static_cast<int>(x);
  }
  return *this;
}

FieldReader& FieldReader::Float(std::string_view key, double& out) {
  const Json* v = Get(key);
  if (!v || v->is_null()) return *this;
  if (v->is_number()) out = v->get<double>();
  else fail(key, "float64", *v);
  return *this;
}

FieldReader& FieldReader::Strs(std::string_view key, std::vector<std::string>& out) {
  const Json* v = Get(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_array()) { fail(key, "[]string", *v); return *this; }
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    if (!e.is_string()) { fail(key, "string", e); return *this; }
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return *this;
}

FieldReader& FieldReader::StrMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = Get(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_object()) { fail(key, "map[string]string", *v); return *this; }
  std::map<std::string, std::string> tmp;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) { fail(key, "string", it.value()); return *this; }
    tmp[it.key()] = it.value().get<std::string>();
  }
  out = std::move(tmp);
  return *this;
}

FieldReader& FieldReader::Any(std::string_view key, Json& out) {
  const Json* v = Get(key);
  if (v) out = *v;
  return *this;
}

Status FieldReader::Finish() const {
  if (err_) return Fail(*err_);
  return {};
}

std::string JsonString(const Json& obj, std::string_view key, std::string def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

int64_t JsonInt(const Json& obj, std::string_view key, int64_t def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return def;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

double JsonFloat(const Json& obj, std::string_view key, double def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return def;
  return it->get<double>();
}

bool JsonBool(const Json& obj, std::string_view key, bool def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

}  // namespace velmora::base
