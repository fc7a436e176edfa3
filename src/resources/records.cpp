// JSON forms of the pack records: the keys and omission rules shared by the pack files and
// every answer that carries resources.
#include "resources/resources.h"

namespace velmora::resources {

using base::FieldReader;

namespace {

void putStr(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
void putFlag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void putCost(Json& j, int64_t v) {
  if (v != 0) j["unlockCost"] = v;
}

base::Status mustObject(const Json& j, const char* what) {
  if (!j.is_object() && !j.is_null()) {
    return base::Fail(base::Error(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                              base::JsonTypeName(j), what),
                                  base::ErrorKind::kInvalidArgument));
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
  putList(j, "images", Images);
  putStr(j, "remoteImageUrl", RemoteImageURL);
  putStr(j, "grid", Grid);
  j["source"] = Source;
  putStr(j, "author", Author);
  putStr(j, "authorName", AuthorName);
  putStr(j, "license", License);
  putStr(j, "nameZh", NameZh);
  putStr(j, "description", Description);
  putStr(j, "traitsEn", TraitsEn);
  putList(j, "tags", Tags);
  putCost(j, UnlockCost);
  putFlag(j, "unlocked", Unlocked);
  putFlag(j, "isMine", IsMine);
  putFlag(j, "promptHidden", PromptHidden);
  putStr(j, "personalResourceId", PersonalResourceID);
  putFlag(j, "siteModelOnly", SiteModelOnly);
  return j;
}

base::Result<Style> Style::FromJson(const Json& j) {
  VTRY(mustObject(j, "resources.Style"));
  Style s;
  FieldReader r(j, "Style");
  r.Str("number", s.Number).Str("group", s.Group).Str("groupCode", s.GroupCode);
  r.Str("groupZh", s.GroupZh).Str("groupEn", s.GroupEn).Str("reference", s.Reference);
  r.Str("generation_name", s.GenerationName).Str("traits", s.Traits).Str("image", s.Image);
  r.Strs("images", s.Images).Str("remoteImageUrl", s.RemoteImageURL).Str("grid", s.Grid);
  r.Str("source", s.Source).Str("author", s.Author).Str("authorName", s.AuthorName);
  r.Str("license", s.License).Str("nameZh", s.NameZh).Str("description", s.Description);
  r.Str("traitsEn", s.TraitsEn).Strs("tags", s.Tags).Int("unlockCost", s.UnlockCost);
  r.Bool("unlocked", s.Unlocked).Bool("isMine", s.IsMine).Bool("promptHidden", s.PromptHidden);
  r.Str("personalResourceId", s.PersonalResourceID).Bool("siteModelOnly", s.SiteModelOnly);
  VTRY(r.Finish());
  return s;
}

Json Layout::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["category"] = Category;
  j["name"] = Name;
  j["name_en"] = NameEn;
  j["image"] = Image;
  putList(j, "images", Images);
  putStr(j, "remoteImageUrl", RemoteImageURL);
  putStr(j, "prompt_file", PromptFile);
  j["keywords"] = Keywords;
  j["prompt_zh"] = PromptZh;
  j["prompt_en"] = PromptEn;
  putStr(j, "description", Description);
  putStr(j, "author", Author);
  putStr(j, "authorName", AuthorName);
  putStr(j, "license", License);
  j["source"] = Source;
  putCost(j, UnlockCost);
  putFlag(j, "unlocked", Unlocked);
  putFlag(j, "isMine", IsMine);
  putFlag(j, "promptHidden", PromptHidden);
  putStr(j, "personalResourceId", PersonalResourceID);
  putFlag(j, "siteModelOnly", SiteModelOnly);
  return j;
}

base::Result<Layout> Layout::FromJson(const Json& j) {
  VTRY(mustObject(j, "resources.Layout"));
  Layout l;
  FieldReader r(j, "Layout");
  r.Str("id", l.ID).Str("category", l.Category).Str("name", l.Name).Str("name_en", l.NameEn);
  r.Str("image", l.Image).Strs("images", l.Images).Str("remoteImageUrl", l.RemoteImageURL);
  r.Str("prompt_file", l.PromptFile).Strs("keywords", l.Keywords).Str("prompt_zh", l.PromptZh);
  r.Str("prompt_en", l.PromptEn).Str("description", l.Description).Str("author", l.Author);
  r.Str("authorName", l.AuthorName).Str("license", l.License).Str("source", l.Source);
  r.Int("unlockCost", l.UnlockCost).Bool("unlocked", l.Unlocked).Bool("isMine", l.IsMine);
  r.Bool("promptHidden", l.PromptHidden).Str("personalResourceId", l.PersonalResourceID);
  r.Bool("siteModelOnly", l.SiteModelOnly);
  VTRY(r.Finish());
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
  putStr(j, "hex", Hex);
  return j;
}

base::Result<Color> Color::FromJson(const Json& j) {
  VTRY(mustObject(j, "resources.Color"));
  Color c;
  FieldReader r(j, "Color");
  r.Str("id", c.ID).Str("category", c.Category).Str("category_zh", c.CategoryZh);
  r.Str("category_en", c.CategoryEn).Str("name_zh", c.NameZh).Str("name_en", c.NameEn);
  r.Str("quote_zh", c.QuoteZh).Str("quote_en", c.QuoteEn).Str("image", c.Image);
  r.Str("prompt_zh", c.PromptZh).Str("prompt_en", c.PromptEn).Str("hex", c.Hex);
  VTRY(r.Finish());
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
  VTRY(mustObject(j, "resources.Tone"));
  Tone t;
  FieldReader r(j, "Tone");
  r.Str("id", t.ID).Str("name_zh", t.NameZh).Str("name_en", t.NameEn).Str("category", t.Category);
  r.Str("category_zh", t.CategoryZh).Str("category_en", t.CategoryEn).Str("desc_zh", t.DescZh);
  r.Str("desc_en", t.DescEn).Str("image", t.Image);
  VTRY(r.Finish());
  return t;
}

Json Asset::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["kind"] = Kind;
  j["name"] = Name;
  j["name_en"] = NameEn;
  j["image"] = Image;
  putStr(j, "layout", Layout);
  putList(j, "tags", Tags);
  return j;
}

base::Result<Asset> Asset::FromJson(const Json& j) {
  VTRY(mustObject(j, "resources.Asset"));
  Asset a;
  FieldReader r(j, "Asset");
  r.Str("id", a.ID).Str("kind", a.Kind).Str("name", a.Name).Str("name_en", a.NameEn);
  r.Str("image", a.Image).Str("layout", a.Layout).Strs("tags", a.Tags);
  VTRY(r.Finish());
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
