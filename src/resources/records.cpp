// JSON forms of the pack records: the keys and omission rules shared by the pack files and
// every answer that carries resources, one field table per record.
#include "base/json_codec.h"
#include "base/strings.h"
#include "resources/resources.h"

namespace velmora::resources {

using base::Field;
using base::FieldTable;

namespace {

// Null passes as well as an object, so callers must still handle null before reading members.
// field is the path shown in the error and is empty for the top level.
base::Status mustObject(const Json& j, std::string field) {
  if (!j.is_object() && !j.is_null()) return base::Fail(base::MismatchError(std::move(field), base::JsonKind::kObject, j));
  return base::Ok();
}

using S = Style;
// The keys mix two spellings, such as generation_name beside groupCode, and pack files depend on
// both, so renaming one breaks reading as well as writing. Group code and names can be read from a
// file too, but Load overwrites those it can derive from the group text.
const FieldTable<S> kStyle("resources.Style", {
    Field("number", &S::Number), Field("group", &S::Group), Field("groupCode", &S::GroupCode),
    Field("groupZh", &S::GroupZh), Field("groupEn", &S::GroupEn), Field("reference", &S::Reference),
    Field("generation_name", &S::GenerationName), Field("traits", &S::Traits), Field("image", &S::Image),
    Field("images", &S::Images).OmitEmpty(), Field("remoteImageUrl", &S::RemoteImageURL).OmitEmpty(),
    Field("grid", &S::Grid).OmitEmpty(), Field("source", &S::Source), Field("author", &S::Author).OmitEmpty(),
    Field("authorName", &S::AuthorName).OmitEmpty(), Field("license", &S::License).OmitEmpty(),
    Field("nameZh", &S::NameZh).OmitEmpty(), Field("description", &S::Description).OmitEmpty(),
    Field("traitsEn", &S::TraitsEn).OmitEmpty(), Field("tags", &S::Tags).OmitEmpty(),
    Field("unlockCost", &S::UnlockCost).OmitEmpty(), Field("unlocked", &S::Unlocked).OmitEmpty(),
    Field("isMine", &S::IsMine).OmitEmpty(), Field("promptHidden", &S::PromptHidden).OmitEmpty(),
    Field("personalResourceId", &S::PersonalResourceID).OmitEmpty(),
    Field("siteModelOnly", &S::SiteModelOnly).OmitEmpty(),
});

using L = Layout;
// keywords has no OmitEmpty and is written even when empty, unlike images. prompt_file holds the
// path as the pack gave it; Load turns it into prompt text without changing the field.
const FieldTable<L> kLayout("resources.Layout", {
    Field("id", &L::ID), Field("category", &L::Category), Field("name", &L::Name), Field("name_en", &L::NameEn),
    Field("image", &L::Image), Field("images", &L::Images).OmitEmpty(),
    Field("remoteImageUrl", &L::RemoteImageURL).OmitEmpty(), Field("prompt_file", &L::PromptFile).OmitEmpty(),
    Field("keywords", &L::Keywords), Field("prompt_zh", &L::PromptZh), Field("prompt_en", &L::PromptEn),
    Field("description", &L::Description).OmitEmpty(), Field("author", &L::Author).OmitEmpty(),
    Field("authorName", &L::AuthorName).OmitEmpty(), Field("license", &L::License).OmitEmpty(),
    Field("source", &L::Source), Field("unlockCost", &L::UnlockCost).OmitEmpty(),
    Field("unlocked", &L::Unlocked).OmitEmpty(), Field("isMine", &L::IsMine).OmitEmpty(),
    Field("promptHidden", &L::PromptHidden).OmitEmpty(),
    Field("personalResourceId", &L::PersonalResourceID).OmitEmpty(),
    Field("siteModelOnly", &L::SiteModelOnly).OmitEmpty(),
});

using C = Color;
// Only hex is left out when empty; the other keys are always written, so a reader can count on
// them.
const FieldTable<C> kColor("resources.Color", {
    Field("id", &C::ID), Field("category", &C::Category), Field("category_zh", &C::CategoryZh),
    Field("category_en", &C::CategoryEn), Field("name_zh", &C::NameZh), Field("name_en", &C::NameEn),
    Field("quote_zh", &C::QuoteZh), Field("quote_en", &C::QuoteEn), Field("image", &C::Image),
    Field("prompt_zh", &C::PromptZh), Field("prompt_en", &C::PromptEn), Field("hex", &C::Hex).OmitEmpty(),
});

using T = Tone;
const FieldTable<T> kTone("resources.Tone", {
    Field("id", &T::ID), Field("name_zh", &T::NameZh), Field("name_en", &T::NameEn),
    Field("category", &T::Category), Field("category_zh", &T::CategoryZh), Field("category_en", &T::CategoryEn),
    Field("desc_zh", &T::DescZh), Field("desc_en", &T::DescEn), Field("image", &T::Image),
});

using A = Asset;
// kind is accepted from JSON, but Load replaces it according to the file the asset came from.
const FieldTable<A> kAsset("resources.Asset", {
    Field("id", &A::ID), Field("kind", &A::Kind), Field("name", &A::Name), Field("name_en", &A::NameEn),
    Field("image", &A::Image), Field("layout", &A::Layout).OmitEmpty(), Field("tags", &A::Tags).OmitEmpty(),
});

// Used for writing only: Load builds the groups by counting styles, so Group has no FromJson.
const FieldTable<Group> kGroup("resources.Group", {
    Field("code", &Group::Code), Field("zh", &Group::Zh), Field("en", &Group::En), Field("count", &Group::Count),
});

const FieldTable<BuiltinMeta> kBuiltinMeta("resources.builtinMeta", {
    Field("version", &BuiltinMeta::Version), Field("contentSha256", &BuiltinMeta::ContentSha256).OmitEmpty(),
});

// The plain keys of a capability profile; its "styles" map has its own checks below.
const FieldTable<CapabilityProfile> kCapabilityProfile("resources.CapabilityProfile", {
    Field("name_activation", &CapabilityProfile::NameActivation),
    Field("traits_activation", &CapabilityProfile::TraitsActivation),
    Field("note", &CapabilityProfile::Note),
});

}  // namespace

// Writing and reading go through the same table, so a field added there shows up in both
// directions at once. FromJson also supplies the element decoder that decodeList calls for the
// pack files.
Json Style::ToJson() const { return kStyle.Encode(*this); }
base::Result<Style> Style::FromJson(const Json& j) { return kStyle.Parse(j); }
Json Layout::ToJson() const { return kLayout.Encode(*this); }
base::Result<Layout> Layout::FromJson(const Json& j) { return kLayout.Parse(j); }
Json Color::ToJson() const { return kColor.Encode(*this); }
base::Result<Color> Color::FromJson(const Json& j) { return kColor.Parse(j); }
Json Tone::ToJson() const { return kTone.Encode(*this); }
base::Result<Tone> Tone::FromJson(const Json& j) { return kTone.Parse(j); }
Json Asset::ToJson() const { return kAsset.Encode(*this); }
base::Result<Asset> Asset::FromJson(const Json& j) { return kAsset.Parse(j); }
Json Group::ToJson() const { return kGroup.Encode(*this); }
Json BuiltinMeta::ToJson() const { return kBuiltinMeta.Encode(*this); }

base::Result<BuiltinMeta> BuiltinMeta::FromJson(const Json& j) {
  // Checked ahead of the table so that a list, text or number gets this fixed message. Null is let
  // through to Parse.
  if (!j.is_object() && !j.is_null()) return base::Fail(base::InvalidArgument("version file is not an object"));
  return kBuiltinMeta.Parse(j);
}

// Strict throughout: one value of the wrong type fails the whole record, and Load then keeps its
// empty Capabilities. Null is accepted at each level down to a single override.
base::Result<Capabilities> Capabilities::FromJson(const Json& j) {
  VTRY(mustObject(j, ""));
  Capabilities c;
  // mustObject lets null through, and null has no members to look up, so it ends here with the
  // defaults.
  if (!j.is_object()) return c;
  if (auto it = j.find("default"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::MismatchError("default", base::JsonKind::kObject, *it));
    // Copied whole with no check of what is inside, since its values may be of any type.
    c.Default = *it;
  }
  auto models = j.find("models");
  if (models == j.end() || models->is_null()) return c;
  if (!models->is_object()) return base::Fail(base::MismatchError("models", base::JsonKind::kObject, *models));
  for (auto m = models->begin(); m != models->end(); ++m) {
    // The path grows with each level, so a wrong value deep down is reported as, for example,
    // "models.m1.styles.FA-002.note".
    const std::string at = "models." + m.key();
    VTRY(mustObject(m.value(), at));
    CapabilityProfile p;
    // Reads the three plain keys. MismatchUnder puts the model's path in front of the field named
    // in the error.
    if (auto d = kCapabilityProfile.Decode(m.value(), p); !d) return base::Fail(base::MismatchUnder(at, d.error()));
    // The styles map is not in the field table, so it is walked by hand to check each level and
    // name the exact key that is wrong.
    if (const Json* st = base::FindKey(m.value(), "styles"); st && !st->is_null()) {
      if (!st->is_object()) return base::Fail(base::MismatchError(at + ".styles", base::JsonKind::kObject, *st));
      for (auto s = st->begin(); s != st->end(); ++s) {
        if (s.value().is_null()) {
          // Indexing alone creates the entry, so a null style stays listed with no overrides.
          p.Styles[s.key()];
          continue;
        }
        const std::string style = at + ".styles." + s.key();
        if (!s.value().is_object()) return base::Fail(base::MismatchError(style, base::JsonKind::kObject, s.value()));
        // A reference into the profile's map, filled in place. Partial content does no harm on an
        // error return, because p is dropped with it.
        auto& out = p.Styles[s.key()];
        for (auto kv = s.value().begin(); kv != s.value().end(); ++kv) {
          // A null override is left out of the map, which keeps it distinct from an override with
          // empty text.
          if (kv.value().is_null()) continue;
          if (!kv.value().is_string()) {
            return base::Fail(base::MismatchError(style + "." + kv.key(), base::JsonKind::kText, kv.value()));
          }
          out[kv.key()] = kv.value().get<std::string>();
        }
      }
    }
    // Reached only once the whole profile has passed its checks, so Models holds complete
    // profiles.
    c.Models[m.key()] = std::move(p);
  }
  return c;
}

}  // namespace velmora::resources
