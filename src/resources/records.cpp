// JSON forms of the pack records: the keys and omission rules shared by the pack files and
// every answer that carries resources.
#include <variant>

#include "base/json_fields.h"
#include "base/strings.h"
#include "resources/resources.h"

namespace velmora::resources {

using base::FieldReader;
using base::PutFlag;
using base::PutInt;
using base::PutList;
using base::PutStr;

namespace {

base::Status mustObject(const Json& j, const char* what) {
  if (!j.is_object() && !j.is_null()) {
    return base::Fail(base::Error(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                              base::JsonTypeName(j), what),
                                  base::ErrorKind::kInvalidArgument));
  }
  return base::Ok();
}


// Go-style decoding of one record: each key of the object is matched to a field (exactly,
// else without regard to case), null leaves the field alone, a wrong type is an error. One
// pass over the object's keys keeps large packs cheap to load.
template <class T>
struct Field {
  const char* key;
  std::variant<std::string T::*, std::vector<std::string> T::*, int64_t T::*, bool T::*> member;
};

template <class T, size_t N>
base::Status decodeFields(const Json& j, const Field<T> (&fields)[N], const char* type, T& out) {
  VTRY(mustObject(j, type));
  if (!j.is_object()) return base::Ok();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Field<T>* f = nullptr;
    for (const auto& c : fields) {
      if (k == c.key) {
        f = &c;
        break;
      }
    }
    if (!f) {
      for (const auto& c : fields) {
        if (base::EqualFold(k, c.key)) {
          f = &c;
          break;
        }
      }
    }
    const Json& v = it.value();
    if (!f || v.is_null()) continue;
    auto bad = [&](const char* want, const Json& got) {
      return base::Fail(base::Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                                base::JsonTypeName(got), type, f->key, want),
                                    base::ErrorKind::kInvalidArgument));
    };
    if (auto* m = std::get_if<std::string T::*>(&f->member)) {
      if (!v.is_string()) return bad("string", v);
      out.*(*m) = v.get_ref<const std::string&>();
    } else if (auto* m = std::get_if<std::vector<std::string> T::*>(&f->member)) {
      if (!v.is_array()) return bad("[]string", v);
      std::vector<std::string> tmp;
      tmp.reserve(v.size());
      for (const auto& e : v) {
        if (e.is_null()) {
          tmp.emplace_back();
          continue;
        }
        if (!e.is_string()) return bad("string", e);
        tmp.push_back(e.get_ref<const std::string&>());
      }
      out.*(*m) = std::move(tmp);
    } else if (auto* m = std::get_if<int64_t T::*>(&f->member)) {
      if (v.is_number_integer()) out.*(*m) = v.get<int64_t>();
      else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out.*(*m) = v.get<int64_t>();
      else return bad("int", v);
    } else if (auto* m = std::get_if<bool T::*>(&f->member)) {
      if (!v.is_boolean()) return bad("bool", v);
      out.*(*m) = v.get<bool>();
    }
  }
  return base::Ok();
}

}  // namespace


Json Style::ToJson() const {
  Json j = Json::object();
  j["number"] = Number;
  j["group"] = Group;
  j["groupCode"] = GroupCode;
  j["groupZh"] = GroupZh;
  j["groupEn"] = GroupEn;
  j["reference"] = Reference;
  j["generation_name"] = GenerationName;
  j["traits"] = Traits;
  j["image"] = Image;
  PutList(j, "images", Images);
  PutStr(j, "remoteImageUrl", RemoteImageURL);
  PutStr(j, "grid", Grid);
  j["source"] = Source;
  PutStr(j, "author", Author);
  PutStr(j, "authorName", AuthorName);
  PutStr(j, "license", License);
  PutStr(j, "nameZh", NameZh);
  PutStr(j, "description", Description);
  PutStr(j, "traitsEn", TraitsEn);
  PutList(j, "tags", Tags);
  PutInt(j, "unlockCost", UnlockCost);
  PutFlag(j, "unlocked", Unlocked);
  PutFlag(j, "isMine", IsMine);
  PutFlag(j, "promptHidden", PromptHidden);
  PutStr(j, "personalResourceId", PersonalResourceID);
  PutFlag(j, "siteModelOnly", SiteModelOnly);
  return j;
}

base::Result<Style> Style::FromJson(const Json& j) {
  using S = Style;
  static const Field<S> kFields[] = {
      {"number", &S::Number}, {"group", &S::Group}, {"groupCode", &S::GroupCode}, {"groupZh", &S::GroupZh},
      {"groupEn", &S::GroupEn}, {"reference", &S::Reference}, {"generation_name", &S::GenerationName},
      {"traits", &S::Traits}, {"image", &S::Image}, {"images", &S::Images}, {"remoteImageUrl", &S::RemoteImageURL},
      {"grid", &S::Grid}, {"source", &S::Source}, {"author", &S::Author}, {"authorName", &S::AuthorName},
      {"license", &S::License}, {"nameZh", &S::NameZh}, {"description", &S::Description}, {"traitsEn", &S::TraitsEn},
      {"tags", &S::Tags}, {"unlockCost", &S::UnlockCost}, {"unlocked", &S::Unlocked}, {"isMine", &S::IsMine},
      {"promptHidden", &S::PromptHidden}, {"personalResourceId", &S::PersonalResourceID},
      {"siteModelOnly", &S::SiteModelOnly}};
  Style s;
  VTRY(decodeFields(j, kFields, "Style", s));
  return s;
}

Json Layout::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["category"] = Category;
  j["name"] = Name;
  j["name_en"] = NameEn;
  j["image"] = Image;
  PutList(j, "images", Images);
  PutStr(j, "remoteImageUrl", RemoteImageURL);
  PutStr(j, "prompt_file", PromptFile);
  j["keywords"] = Keywords;
  j["prompt_zh"] = PromptZh;
  j["prompt_en"] = PromptEn;
  PutStr(j, "description", Description);
  PutStr(j, "author", Author);
  PutStr(j, "authorName", AuthorName);
  PutStr(j, "license", License);
  j["source"] = Source;
  PutInt(j, "unlockCost", UnlockCost);
  PutFlag(j, "unlocked", Unlocked);
  PutFlag(j, "isMine", IsMine);
  PutFlag(j, "promptHidden", PromptHidden);
  PutStr(j, "personalResourceId", PersonalResourceID);
  PutFlag(j, "siteModelOnly", SiteModelOnly);
  return j;
}

base::Result<Layout> Layout::FromJson(const Json& j) {
  using L = Layout;
  static const Field<L> kFields[] = {
      {"id", &L::ID}, {"category", &L::Category}, {"name", &L::Name}, {"name_en", &L::NameEn}, {"image", &L::Image},
      {"images", &L::Images}, {"remoteImageUrl", &L::RemoteImageURL}, {"prompt_file", &L::PromptFile},
      {"keywords", &L::Keywords}, {"prompt_zh", &L::PromptZh}, {"prompt_en", &L::PromptEn},
      {"description", &L::Description}, {"author", &L::Author}, {"authorName", &L::AuthorName},
      {"license", &L::License}, {"source", &L::Source}, {"unlockCost", &L::UnlockCost}, {"unlocked", &L::Unlocked},
      {"isMine", &L::IsMine}, {"promptHidden", &L::PromptHidden}, {"personalResourceId", &L::PersonalResourceID},
      {"siteModelOnly", &L::SiteModelOnly}};
  Layout l;
  VTRY(decodeFields(j, kFields, "Layout", l));
  return l;
}

Json Color::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["category"] = Category;
  j["category_zh"] = CategoryZh;
  j["category_en"] = CategoryEn;
  j["name_zh"] = NameZh;
  j["name_en"] = NameEn;
  j["quote_zh"] = QuoteZh;
  j["quote_en"] = QuoteEn;
  j["image"] = Image;
  j["prompt_zh"] = PromptZh;
  j["prompt_en"] = PromptEn;
  PutStr(j, "hex", Hex);
  return j;
}

base::Result<Color> Color::FromJson(const Json& j) {
  using C = Color;
  static const Field<C> kFields[] = {
      {"id", &C::ID}, {"category", &C::Category}, {"category_zh", &C::CategoryZh}, {"category_en", &C::CategoryEn},
      {"name_zh", &C::NameZh}, {"name_en", &C::NameEn}, {"quote_zh", &C::QuoteZh}, {"quote_en", &C::QuoteEn},
      {"image", &C::Image}, {"prompt_zh", &C::PromptZh}, {"prompt_en", &C::PromptEn}, {"hex", &C::Hex}};
  Color c;
  VTRY(decodeFields(j, kFields, "Color", c));
  return c;
}

Json Tone::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name_zh"] = NameZh;
  j["name_en"] = NameEn;
  j["category"] = Category;
  j["category_zh"] = CategoryZh;
  j["category_en"] = CategoryEn;
  j["desc_zh"] = DescZh;
  j["desc_en"] = DescEn;
  j["image"] = Image;
  return j;
}

base::Result<Tone> Tone::FromJson(const Json& j) {
  using T = Tone;
  static const Field<T> kFields[] = {
      {"id", &T::ID}, {"name_zh", &T::NameZh}, {"name_en", &T::NameEn}, {"category", &T::Category},
      {"category_zh", &T::CategoryZh}, {"category_en", &T::CategoryEn}, {"desc_zh", &T::DescZh},
      {"desc_en", &T::DescEn}, {"image", &T::Image}};
  Tone t;
  VTRY(decodeFields(j, kFields, "Tone", t));
  return t;
}

Json Asset::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["kind"] = Kind;
  j["name"] = Name;
  j["name_en"] = NameEn;
  j["image"] = Image;
  PutStr(j, "layout", Layout);
  PutList(j, "tags", Tags);
  return j;
}

base::Result<Asset> Asset::FromJson(const Json& j) {
  using A = Asset;
  static const Field<A> kFields[] = {{"id", &A::ID},       {"kind", &A::Kind},     {"name", &A::Name},
                                     {"name_en", &A::NameEn}, {"image", &A::Image}, {"layout", &A::Layout},
                                     {"tags", &A::Tags}};
  Asset a;
  VTRY(decodeFields(j, kFields, "Asset", a));
  return a;
}

Json Group::ToJson() const {
  Json j = Json::object();
  j["code"] = Code;
  j["zh"] = Zh;
  j["en"] = En;
  j["count"] = Count;
  return j;
}

base::Result<Capabilities> Capabilities::FromJson(const Json& j) {
  VTRY(mustObject(j, "resources.Capabilities"));
  Capabilities c;
  if (!j.is_object()) return c;
  if (auto it = j.find("default"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::InvalidArgument("model_capabilities.json: default is not an object"));
    c.Default = *it;
  }
  auto models = j.find("models");
  if (models == j.end() || models->is_null()) return c;
  if (!models->is_object()) return base::Fail(base::InvalidArgument("model_capabilities.json: models is not an object"));
  for (auto m = models->begin(); m != models->end(); ++m) {
    VTRY(mustObject(m.value(), "resources.CapabilityProfile"));
    CapabilityProfile p;
    FieldReader r(m.value(), "CapabilityProfile");
    r.Str("name_activation", p.NameActivation).Str("traits_activation", p.TraitsActivation).Str("note", p.Note);
    VTRY(r.Finish());
    if (const Json* st = r.Get("styles"); st && !st->is_null()) {
      if (!st->is_object()) return base::Fail(base::InvalidArgument("model_capabilities.json: styles is not an object"));
      for (auto s = st->begin(); s != st->end(); ++s) {
        if (s.value().is_null()) {
          p.Styles[s.key()];
          continue;
        }
        if (!s.value().is_object()) return base::Fail(base::InvalidArgument("model_capabilities.json: style entry is not an object"));
        auto& out = p.Styles[s.key()];
        for (auto kv = s.value().begin(); kv != s.value().end(); ++kv) {
          if (kv.value().is_null()) continue;
          if (!kv.value().is_string()) return base::Fail(base::InvalidArgument("model_capabilities.json: style value is not a string"));
          out[kv.key()] = kv.value().get<std::string>();
        }
      }
    }
    c.Models[m.key()] = std::move(p);
  }
  return c;
}

}  // namespace velmora::resources
