/*
 * Decodes the JSON bodies of generation, quote and prompt preview requests into typed requests.
 * The bodies share one lenient Body: bodyOf fills it, then each decoder trims, defaults and limits
 * the values it needs. Wrong types are forgiven for most keys, but a generation is refused when
 * its body is no object, when its items are missing, too many or not objects, or when a prompt
 * input does not decode. Quotes have no error path. References stay plain text here; nothing is
 * looked up on disk.
 */
#include "generate/request.h"

#include <algorithm>

#include "base/json_codec.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace velmora::generate {

using base::Json;

// The unnamed pointer parameter carries no value; its type selects the right overload. The static
// table is built on the first call, which C++ makes thread-safe, and is shared afterwards.
const base::FieldTable<GalleryRef>& JsonTable(const GalleryRef*) {
  static const base::FieldTable<GalleryRef> t("generate.galleryRef", {
      base::Field("kind", &GalleryRef::kind).Lenient(),
      base::Field("id", &GalleryRef::id).Lenient(),
      base::Field("variant", &GalleryRef::variant).Lenient(),
  });
  return t;
}

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error invalid(std::string msg) {
  return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument, "invalid_request");
}

// Keeps the decode error as the cause, so that the answer tells it in users' words.
base::Error formatError(const base::Error& cause) {
  return base::Error::Prefix("请求格式错误：", cause).WithKind(base::ErrorKind::kInvalidArgument).WithCode("invalid_request");
}

// The keys of the three bodies as they arrive; every one is lenient (a value of the wrong type
// counts as absent), and each decoded request cleans its own values.
struct RefRecord {
  // refTexts prefers localPath and turns to path when localPath is empty.
  std::string localPath, path;
};
const base::FieldTable<RefRecord>& JsonTable(const RefRecord*) {
  static const base::FieldTable<RefRecord> t("generate.ref", {
      base::Field("localPath", &RefRecord::localPath).Lenient(),
      base::Field("path", &RefRecord::path).Lenient(),
  });
  return t;
}

// The gallery references of a request: objects, others skipped.
std::vector<GalleryRef> galleryRefsOf(const Json& refs) {
  std::vector<GalleryRef> out;
  if (!refs.is_array()) return out;
  for (const auto& v : refs) {
    if (!v.is_object()) continue;
    // A key of the wrong type leaves its default, so an object without usable keys still gives an
    // entry; whoever resolves the references has to cope with empty ids.
    GalleryRef g;
    (void)base::DecodeJSON(v, g);
    out.push_back(std::move(g));
  }
  return out;
}

// Reads the ready prompt that sits in the same object as the prompt::Input fields; parseItems
// decodes each item twice, once for each.
struct ItemBody {
  std::string prompt;
};
const base::FieldTable<ItemBody>& JsonTable(const ItemBody*) {
  static const base::FieldTable<ItemBody> t("generate.item", {base::Field("prompt", &ItemBody::prompt).Lenient()});
  return t;
}

// The raw Json members accept any type, and the code that uses them tests for array or object. The
// defaults count for absent keys: without "count" a request asks for one image.
struct Body {
  std::string modelRef, mode, resolution, quality, mask, title, originalRequest, groupId, parentId;
  Json items, input, refs, recipe, galleryRefs;
  int64_t count = 1, refCount = 0, autoSharePrice = 0;
  bool directPrompt = false, confirmed = false, autoShareSkip = false;
};
const base::FieldTable<Body>& JsonTable(const Body*) {
  using base::Field;
  static const base::FieldTable<Body> t("generate.request", {
      Field("modelRef", &Body::modelRef).Lenient(),
      Field("items", &Body::items),
      Field("input", &Body::input),
      Field("count", &Body::count).Lenient().WholeFloat(),
      Field("directPrompt", &Body::directPrompt).Lenient(),
      Field("mode", &Body::mode).Lenient(),
      Field("resolution", &Body::resolution).Lenient(),
      Field("quality", &Body::quality).Lenient(),
      Field("refs", &Body::refs),
      Field("galleryRefs", &Body::galleryRefs),
      Field("refCount", &Body::refCount).Lenient().WholeFloat(),
      Field("mask", &Body::mask).Lenient(),
      Field("title", &Body::title).Lenient(),
      Field("originalRequest", &Body::originalRequest).Lenient(),
      Field("groupId", &Body::groupId).Lenient(),
      Field("parentId", &Body::parentId).Lenient(),
      Field("recipe", &Body::recipe),
      Field("confirmed", &Body::confirmed).Lenient(),
      Field("autoShareSkip", &Body::autoShareSkip).Lenient(),
      Field("autoSharePrice", &Body::autoSharePrice).Lenient().WholeFloat(),
  });
  return t;
}

// Every key is lenient, so a body that is an object always decodes.
Body bodyOf(const Json& j) {
  // A body that is not an object is read as an empty one and yields the defaults. DecodeRequest
  // refuses such a body before it gets here; DecodeQuoteRequest relies on this.
  Body b;
  (void)base::DecodeJSON(j.is_object() ? j : Json::object(), b);
  return b;
}

// The reference texts of a request: strings, or records with a local path.
std::vector<std::string> refTexts(const Json& refs) {
  // Blank texts and entries of other types are dropped, and the order is kept: ["a.png", {"path":
  // "b.png"}, " ", 5] gives "a.png" and "b.png". The texts themselves are not trimmed.
  std::vector<std::string> out;
  if (!refs.is_array()) return out;
  for (const auto& v : refs) {
    if (v.is_string()) {
      if (!trimmed(v.get<std::string>()).empty()) out.push_back(v.get<std::string>());
    } else if (v.is_object()) {
      RefRecord rec;
      (void)base::DecodeJSON(v, rec);
      std::string p = rec.localPath.empty() ? rec.path : rec.localPath;
      if (!trimmed(p).empty()) out.push_back(p);
    }
  }
  return out;
}

base::Result<std::vector<Item>> parseItems(const Body& body) {
  // Points into body's JSON instead of copying it, so body must stay unchanged until the items are
  // built.
  std::vector<const Json*> raw;
  // A filled "items" list wins over "input", and "count" is then ignored. An empty list counts as
  // absent and falls through to "input".
  if (body.items.is_array() && !body.items.empty()) {
    // Too many items are refused rather than cut off, so no item the user listed gets lost
    // silently; a "count" that is too high is merely lowered below.
    if (body.items.size() > kMaxItems) {
      return base::Fail(invalid(fmt::format("一次最多生成 {} 张图片，请分批提交", kMaxItems)));
    }
    for (const auto& v : body.items) {
      // One entry that is not an object refuses the whole request, unlike references, where such
      // entries are skipped.
      if (!v.is_object()) return base::Fail(invalid("请求格式错误：items 的条目必须是对象"));
      raw.push_back(&v);
    }
  } else if (body.input.is_object()) {
    // A count of 0 or less becomes 1. The one input is then listed count times and decoded anew
    // each time, so each image gets an Item of its own.
    int64_t count = std::clamp<int64_t>(body.count, 1, kMaxCount);
    for (int64_t i = 0; i < count; i++) raw.push_back(&body.input);
  } else {
    return base::Fail(invalid("请至少提供一个生成条目"));
  }
  std::vector<Item> items;
  items.reserve(raw.size());
  for (const Json* v : raw) {
    Item item;
    auto in = prompt::Input::FromJson(*v);
    if (!in) return base::Fail(formatError(in.error()));
    item.in = *in;
    ItemBody ib;
    (void)base::DecodeJSON(*v, ib);
    item.prompt = std::move(ib.prompt);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// The first failure ends the decoding, so a caller gets a complete request or one error, not a
// partly filled request.
base::Result<Request> DecodeRequest(const Json& j) {
  if (!j.is_object()) return base::Fail(invalid("请求格式错误：需要 JSON 对象"));
  Body body = bodyOf(j);
  Request r;
  r.modelRef = trimmed(body.modelRef);
  r.items = VTRY(parseItems(body));
  r.directPrompt = body.directPrompt;
  // For mode, resolution and quality a blank text counts as absent and gives the default, so "  "
  // for mode becomes "single".
  r.mode = base::FirstNonBlankTrimmed({body.mode, "single"});
  r.resolution = base::FirstNonBlankTrimmed({body.resolution, "1k"});
  r.quality = base::FirstNonBlankTrimmed({body.quality, "standard"});
  r.refs = refTexts(body.refs);
  r.galleryRefs = galleryRefsOf(body.galleryRefs);
  r.mask = trimmed(body.mask);
  r.title = trimmed(body.title);
  // Kept exactly as sent, while the title and ids around it are trimmed.
  r.originalRequest = body.originalRequest;
  r.groupId = trimmed(body.groupId);
  r.parentId = trimmed(body.parentId);
  // Moving the recipe out of body is fine at this point because parseItems has already built its
  // own items. A recipe that is not an object is left unset.
  if (body.recipe.is_object()) r.recipe = std::move(body.recipe);
  r.confirmed = body.confirmed;
  r.autoShareSkip = body.autoShareSkip;
  r.autoSharePrice = body.autoSharePrice;
  return r;
}

QuoteRequest DecodeQuoteRequest(const Json& j) {
  Body body = bodyOf(j);
  QuoteRequest q;
  q.modelRef = trimmed(body.modelRef);
  // Clamped to 1 through 100 with a limit written here, separate from the kMaxCount used for
  // generations.
  q.count = std::clamp<int64_t>(body.count, 1, 100);
  q.resolution = base::FirstNonBlankTrimmed({body.resolution, "1k"});
  q.quality = base::FirstNonBlankTrimmed({body.quality, "standard"});
  q.refCount = body.refCount;
  // A refCount other than zero wins. Otherwise the raw length of "refs" counts, including entries
  // refTexts would drop: three entries give 3.
  if (q.refCount == 0 && body.refs.is_array()) q.refCount = static_cast<int64_t>(body.refs.size());
  return q;
}

// The body is itself the prompt input, with galleryRefs and modelRef beside its fields, so the
// same object is decoded twice. Only the prompt input can make this fail.
base::Result<PromptRequest> DecodePromptRequest(const Json& j) {
  const Json input = j.is_object() ? j : Json::object();
  auto in = prompt::Input::FromJson(input);
  if (!in) return base::Fail(formatError(in.error()));
  Body body = bodyOf(input);
  return PromptRequest{*in, galleryRefsOf(body.galleryRefs), trimmed(body.modelRef)};
}

}  // namespace velmora::generate
