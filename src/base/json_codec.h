// One field table per record, used both to read the record from JSON and to write it.
//
// Each record lists its keys once, in the order they are written:
//
//     struct Model { std::string id; std::vector<std::string> sizes; int64_t priceCents = 0;
//                    std::optional<bool> enabled; };
//
//     const base::FieldTable<Model>& JsonTable(const Model*) {   // found by argument lookup
//       static const base::FieldTable<Model> t("settings.Model", {
//           base::Field("id", &Model::id),
//           base::Field("sizes", &Model::sizes).OmitEmpty(),
//           base::Field("priceCents", &Model::priceCents).OmitEmpty(),
//           base::Field("enabled", &Model::enabled).OmitEmpty(),
//       });
//       return t;
//     }
//
//     Model m;                                        // defaults as the record gives them
//     VTRY(base::DecodeJSON(json, m));                // or JsonTable(&m).Decode(json, m)
//     base::Json out = base::EncodeJSON(m);
//
// Reading follows Go's encoding/json: a key matches a field exactly, else ignoring letter case;
// unknown keys are ignored; missing keys keep what the record holds; null clears a list, map,
// optional or Json field and leaves texts, numbers, flags and nested records as they are; a
// wrong type is an error (the first one is reported, the other keys are still read) unless the
// field is Lenient(), which leaves it unchanged instead. The error says in plain words where the
// value was and what it should be ("\"tags[1]\" should be text, got a number"), never in a
// programming language's type names, and carries a DecodeMismatch for answers in users' words.
// Numbers are range-checked: a value that does not fit the field (2^63 into int64_t, 1e300 or 1.5
// into any integer) is a wrong type, never a cast. A field of type std::optional<V> is set only
// when its key holds a value: patch records use it to tell "not sent" from any sent value. A
// PathText() field names a file or folder: the parser repairs bytes that are not UTF-8 into
// U+FFFD, and in such a field that would name another file, so the decode of a repaired text
// fails there instead (Decode's repaired).
//
// Writing gives the keys in table order; OmitEmpty() leaves a key out when the value is Go's
// empty value (""/0/false, no elements, unset optional, null); a nested record is always written.
// Maps are written in key order.
//
// Supported field types: std::string, bool, int64_t, int, double, Json (any value), std::vector,
// std::map<std::string, V> and std::optional of any of them, and records that have a JsonTable.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::base {

template <class T>
class FieldTable;

// Go's case-insensitive match of a JSON key to a field name.
bool EqualFoldKey(std::string_view field, std::string_view key);

namespace json_codec {

enum Flag : unsigned {
  kOmitEmpty = 1,
  kLenient = 2,
  kWholeFloat = 4,  // an integer field also takes a float without a fraction (5.0)
  kSortKeys = 8,    // a Json field is written with its object keys sorted (Go's map order)
  kPathText = 16,   // a text naming a file or folder: refused when its bytes were not UTF-8
};

}  // namespace json_codec

// What a value is or should be, as the decode errors name it.
enum class JsonKind : unsigned char {
  kNull,
  kText,
  kNumber,
  kWholeNumber,
  kBool,
  kList,
  kObject,
  kOutOfRange,  // only as what was sent: a whole number the field cannot hold
};
// The kind of a value as it was sent (never kWholeNumber or kOutOfRange).
JsonKind KindOf(const Json& v);

// Payload of the decode errors: where the wrong value was and what was expected, so that answers
// can say it in users' words (LibraryWords in error_words.h).
struct DecodeMismatch {
  // Keys from the outermost record down, joined by "."; list items as "[0]" ("inners[0].price");
  // empty: the value itself.
  std::string field;
  JsonKind want = JsonKind::kObject;
  JsonKind got = JsonKind::kNull;
  std::string file;  // the file the value came from, when the error names one ("package.json")
};

// The error's text in plain words: "\"name\" in package.json should be text, got a number",
// "the value should be an object, got a list".
std::string MismatchText(const DecodeMismatch& m);
// A wrong type met by a reader of its own, told as the codec tells it.
Error MismatchError(std::string field, JsonKind want, const Json& got);
// A decode error of a part, seen from the whole: the path `under` goes before the field
// ("items[2]" and "name" give "items[2].name"). Any other error, or one with more text around
// it, comes back unchanged.
Error MismatchUnder(std::string_view under, Error err);
// The path `under` followed by the path `field`.
std::string JoinFieldPath(std::string_view under, std::string_view field);

namespace json_codec {

// One step of the path to a value: a key, or a list item's index.
struct Step {
  static constexpr size_t kKey = SIZE_MAX;
  std::string_view key;
  size_t index = kKey;
};

// Where a decode is and the first type error it met.
struct State {
  std::vector<Step> path;  // from the outermost record down
  std::optional<Error> err;
  // The JSON text had bytes that are not UTF-8 (the parser replaced them by U+FFFD).
  bool repaired = false;
  bool notUTF8 = false;  // err is NotUTF8Path's
  // Records a wrong type at the current path.
  void Mismatch(JsonKind want, const Json& got, bool outOfRange = false);
  // Records a file or folder name at the current path that was not UTF-8 as sent.
  void NotUTF8Path();
};

// Whether a text decoded from a repaired JSON text holds a replacement (U+FFFD).
bool HasReplacement(std::string_view s);

// An integer that fits exactly, from an integer number or (when allowed) a whole float.
bool ToInt64(const Json& v, bool wholeFloat, int64_t& out);
// Whether v is a whole number an integer field would take if it fitted.
bool WholeNumber(const Json& v, bool wholeFloat);

// Appends a key known to be new (tables list each key once) without searching the object.
inline void Append(Json& obj, std::string_view key, Json value) {
  static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>()).emplace_back(std::string(key),
                                                                                         std::move(value));
}

// How one C++ type is read (Decode for any value but null, Null for null), written and tested
// for emptiness.
template <class V, class = void>
struct Value;

template <>
struct Value<std::string> {
  static void Null(std::string&) {}
  static constexpr JsonKind kWant = JsonKind::kText;
  static void Decode(const Json& v, std::string& out, State& st, unsigned flags) {
    if (!v.is_string()) return st.Mismatch(kWant, v);
    const auto& text = v.get_ref<const std::string&>();
    // A name repaired into another name would find, make or remove another file.
    if ((flags & kPathText) && st.repaired && HasReplacement(text)) return st.NotUTF8Path();
    out = text;
  }
  static Json Encode(const std::string& v, unsigned) { return v; }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Value<bool> {
  static void Null(bool&) {}
  static constexpr JsonKind kWant = JsonKind::kBool;
  static void Decode(const Json& v, bool& out, State& st, unsigned) {
    if (v.is_boolean()) out = v.get<bool>();
    else st.Mismatch(kWant, v);
  }
  static Json Encode(bool v, unsigned) { return v; }
  static bool Empty(bool v) { return !v; }
};

template <>
struct Value<int64_t> {
  static void Null(int64_t&) {}
  static constexpr JsonKind kWant = JsonKind::kWholeNumber;
  static void Decode(const Json& v, int64_t& out, State& st, unsigned flags) {
    int64_t x;
    if (ToInt64(v, flags & kWholeFloat, x)) out = x;
    else st.Mismatch(kWant, v, WholeNumber(v, flags & kWholeFloat));
  }
  static Json Encode(int64_t v, unsigned) { return v; }
  static bool Empty(int64_t v) { return v == 0; }
};

template <>
struct Value<int> {
  static void Null(int&) {}
  static constexpr JsonKind kWant = JsonKind::kWholeNumber;
  static void Decode(const Json& v, int& out, State& st, unsigned flags) {
    int64_t x;
    if (ToInt64(v, flags & kWholeFloat, x) && x >= INT32_MIN && x <= INT32_MAX) out = static_cast<int>(x);
    else st.Mismatch(kWant, v, WholeNumber(v, flags & kWholeFloat));
  }
  static Json Encode(int v, unsigned) { return v; }
  static bool Empty(int v) { return v == 0; }
};

template <>
struct Value<double> {
  static void Null(double&) {}
  static constexpr JsonKind kWant = JsonKind::kNumber;
  static void Decode(const Json& v, double& out, State& st, unsigned) {
    if (v.is_number()) out = v.get<double>();
    else st.Mismatch(kWant, v);
  }
  static Json Encode(double v, unsigned) { return v; }
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Value<Json> {
  static void Null(Json& out) { out = nullptr; }
  static void Decode(const Json& v, Json& out, State&, unsigned) { out = v; }
  static Json Encode(const Json& v, unsigned flags) { return (flags & kSortKeys) ? SortedKeys(v, true) : v; }
  static bool Empty(const Json& v) { return v.is_null(); }
};

template <class V>
struct Value<std::vector<V>> {
  static void Null(std::vector<V>& out) { out.clear(); }
  static constexpr JsonKind kWant = JsonKind::kList;
  static void Decode(const Json& v, std::vector<V>& out, State& st, unsigned flags) {
    if (!v.is_array()) return st.Mismatch(kWant, v);
    std::vector<V> list;
    list.reserve(v.size());
    for (const auto& e : v) {
      list.emplace_back();
      if (e.is_null()) {
        Value<V>::Null(list.back());
        continue;
      }
      st.path.push_back({{}, list.size() - 1});
      Value<V>::Decode(e, list.back(), st, flags);
      st.path.pop_back();
    }
    out = std::move(list);
  }
  static Json Encode(const std::vector<V>& v, unsigned flags) {
    Json j = Json::array();
    auto& arr = j.get_ref<Json::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(Value<V>::Encode(e, flags));
    return j;
  }
  static bool Empty(const std::vector<V>& v) { return v.empty(); }
};

template <class V>
struct Value<std::map<std::string, V>> {
  static constexpr JsonKind kWant = JsonKind::kObject;
  // Keys are added to what the map holds, as Go does.
  static void Null(std::map<std::string, V>& out) { out.clear(); }
  static void Decode(const Json& v, std::map<std::string, V>& out, State& st, unsigned flags) {
    if (!v.is_object()) return st.Mismatch(kWant, v);
    for (auto it = v.begin(); it != v.end(); ++it) {
      V item{};
      if (it->is_null()) {
        Value<V>::Null(item);
      } else {
        st.path.push_back({it.key()});
        Value<V>::Decode(*it, item, st, flags);
        st.path.pop_back();
      }
      out[it.key()] = std::move(item);
    }
  }
  static Json Encode(const std::map<std::string, V>& v, unsigned flags) {
    Json j = Json::object();
    for (const auto& [k, e] : v) Append(j, k, Value<V>::Encode(e, flags));
    return j;
  }
  static bool Empty(const std::map<std::string, V>& v) { return v.empty(); }
};

template <class V>
struct Value<std::optional<V>> {
  static constexpr JsonKind kWant = Value<V>::kWant;
  static void Null(std::optional<V>& out) { out.reset(); }
  static void Decode(const Json& v, std::optional<V>& out, State& st, unsigned flags) {
    if (!out) out.emplace();
    Value<V>::Decode(v, *out, st, flags);
  }
  static Json Encode(const std::optional<V>& v, unsigned flags) {
    return v ? Value<V>::Encode(*v, flags) : Json(nullptr);
  }
  static bool Empty(const std::optional<V>& v) { return !v.has_value(); }
};

// A nested record: anything with a JsonTable(const R*) found by argument lookup.
template <class R>
struct Value<R, std::void_t<decltype(JsonTable(static_cast<const R*>(nullptr)))>> {
  static constexpr JsonKind kWant = JsonKind::kObject;
  static void Null(R&) {}
  static void Decode(const Json& v, R& out, State& st, unsigned) {
    const auto& t = JsonTable(static_cast<const R*>(nullptr));
    if (!v.is_object()) return st.Mismatch(kWant, v);
    t.DecodeObject(v, out, st);
  }
  static Json Encode(const R& v, unsigned) { return JsonTable(static_cast<const R*>(nullptr)).Encode(v); }
  static bool Empty(const R&) { return false; }  // Go never leaves out a struct
};

}  // namespace json_codec

// One key of a record's table (made by Field()).
template <class T>
class JsonField {
 public:
  JsonField& OmitEmpty() { return set(json_codec::kOmitEmpty); }
  // A value of the wrong type leaves the field unchanged instead of failing the decode.
  JsonField& Lenient() { return set(json_codec::kLenient); }
  // An integer field also takes a float without a fraction (5.0), still range-checked.
  JsonField& WholeFloat() { return set(json_codec::kWholeFloat); }
  // A Json field (or a list or map of them) is written with object keys sorted, as Go writes a
  // decoded map; by default a Json value is written in the order it holds.
  JsonField& SortKeys() { return set(json_codec::kSortKeys); }
  // A text (or list or map of texts) naming a file or folder: when the JSON text was not UTF-8
  // and this value held bytes that were not, the decode fails (see FieldTable::Decode).
  JsonField& PathText() { return set(json_codec::kPathText); }

  std::string_view key() const { return key_; }

 private:
  template <class U>
  friend class FieldTable;
  template <class U, class V>
  friend JsonField<U> Field(std::string_view key, V U::*member);

  using MemberStore = unsigned char[sizeof(int T::*)];

  JsonField& set(unsigned f) {
    flags_ |= f;
    return *this;
  }

  std::string_view key_;
  unsigned flags_ = 0;
  void (*decode_)(const JsonField&, const Json&, T&, json_codec::State&) = nullptr;
  void (*encode_)(const JsonField&, const T&, Json&) = nullptr;
  alignas(int T::*) MemberStore member_{};
};

// The table entry for one key. key must outlive the table (a literal).
template <class T, class V>
JsonField<T> Field(std::string_view key, V T::*member) {
  static_assert(sizeof(member) == sizeof(int T::*), "data member pointers all have one size");
  using C = json_codec::Value<V>;
  JsonField<T> f;
  f.key_ = key;
  std::memcpy(f.member_, &member, sizeof member);
  f.decode_ = [](const JsonField<T>& self, const Json& v, T& out, json_codec::State& st) {
    V T::*m;
    std::memcpy(&m, self.member_, sizeof m);
    if (v.is_null()) return C::Null(out.*m);
    if (!(self.flags_ & json_codec::kLenient)) return C::Decode(v, out.*m, st, self.flags_);
    V tmp = out.*m;
    json_codec::State scratch;
    if (self.flags_ & json_codec::kPathText) {
      scratch.repaired = st.repaired;
      scratch.path = st.path;
    }
    C::Decode(v, tmp, scratch, self.flags_);
    if (!scratch.err) out.*m = std::move(tmp);
    // A name that was not UTF-8 is never taken leniently: the request names no file of ours.
    else if (scratch.notUTF8 && !st.err) st.err = std::move(scratch.err);
  };
  f.encode_ = [](const JsonField<T>& self, const T& in, Json& obj) {
    V T::*m;
    std::memcpy(&m, self.member_, sizeof m);
    if ((self.flags_ & json_codec::kOmitEmpty) && C::Empty(in.*m)) return;
    json_codec::Append(obj, self.key_, C::Encode(in.*m, self.flags_));
  };
  return f;
}

template <class T>
class FieldTable {
 public:
  // type is the record's qualified name in code ("settings.Settings"), for debugging; like the
  // keys it must outlive the table (a literal). Users' messages never show it.
  FieldTable(std::string_view type, std::initializer_list<JsonField<T>> fields)
      : type_(type), fields_(fields) {}

  // Reads j over out's current values. A null j changes nothing; anything else that is not an
  // object is an error. repaired: j was parsed from text with bytes that are not UTF-8 (ParseJSON
  // replaced them by U+FFFD), so that a PathText() field holding U+FFFD is refused.
  Status Decode(const Json& j, T& out, bool repaired = false) const {
    if (j.is_null()) return {};
    if (!j.is_object()) return Fail(MismatchError("", JsonKind::kObject, j));
    json_codec::State st;
    st.repaired = repaired;
    DecodeObject(j, out, st);
    if (st.err) return Fail(std::move(*st.err));
    return {};
  }

  // A record decoded from its zero value (as the record type's default constructor gives it).
  Result<T> Parse(const Json& j) const {
    T out{};
    VTRY(Decode(j, out));
    return out;
  }

  Json Encode(const T& v) const {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(fields_.size());
    for (const auto& f : fields_) f.encode_(f, v, j);
    return j;
  }

  std::string_view Type() const { return type_; }

  // Decodes the keys of the object j (used for nested records).
  void DecodeObject(const Json& j, T& out, json_codec::State& st) const {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const JsonField<T>* f = find(it.key());
      if (!f) continue;
      st.path.push_back({f->key_});
      f->decode_(*f, *it, out, st);
      st.path.pop_back();
    }
  }

 private:
  const JsonField<T>* find(const std::string& k) const {
    for (const auto& f : fields_) {
      if (f.key_.size() == k.size() && std::memcmp(f.key_.data(), k.data(), k.size()) == 0) return &f;
    }
    for (const auto& f : fields_) {
      if (EqualFoldKey(f.key_, k)) return &f;
    }
    return nullptr;
  }

  std::string_view type_;
  std::vector<JsonField<T>> fields_;
};

// The value of key in the object obj as a field lookup finds it (exact, else ignoring letter
// case); nullptr when absent or when obj is not an object. For the odd key a table cannot hold.
const Json* FindKey(const Json& obj, std::string_view key);

// The record's table, found by argument lookup (see the example above).
template <class T>
Status DecodeJSON(const Json& j, T& out) {
  return JsonTable(static_cast<const T*>(nullptr)).Decode(j, out);
}
template <class T>
Json EncodeJSON(const T& v) {
  return JsonTable(static_cast<const T*>(nullptr)).Encode(v);
}

}  // namespace velmora::base
