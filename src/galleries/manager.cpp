/*
 * Answers gallery listings, lookups and picture requests by splitting on the kind: personal kinds
 * are served from a gallery built in memory, others go to the registry with the current pack and
 * folder. Picture calls resolve a target first, then let the cache turn it into a local file under
 * a time limit, and only then read or report that path. A generation's references pass through the
 * same steps one after the other, with failures skipped instead of returned. Pack and folder are
 * asked for anew on each call, so neither is remembered here.
 */
#include "galleries/manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "galleries/builtin.h"
#include "media/content_type.h"
#include "media/media.h"
#include "netutil/http.h"

namespace velmora::galleries {

namespace fs = std::filesystem;
using base::Field;

namespace {

// This limits one picture, not a whole request: ResolveGalleryRefs starts it afresh for each
// reference, so three slow downloads can add up to 75 seconds.
constexpr auto kPictureWait = std::chrono::seconds(25);
constexpr auto kMaterializeWait = std::chrono::seconds(30);

// These labels serve when the environment has no category callback or no database.
const std::vector<std::pair<std::string, std::string>>& builtinCategories() {
  static const std::vector<std::pair<std::string, std::string>> c = {
      {"character", "角色"}, {"prop", "道具"}, {"scene", "场景"}, {"other", "其他"}};
  return c;
}

// The parts of an asset document a gallery item needs.
struct AssetRecord {
  std::string id, kind, name, name_en, image;
  std::vector<std::string> tags;
};
const base::FieldTable<AssetRecord>& JsonTable(const AssetRecord*) {
  static const base::FieldTable<AssetRecord> t("galleries.asset", {
      Field("id", &AssetRecord::id),
      Field("kind", &AssetRecord::kind),
      Field("name", &AssetRecord::name),
      Field("name_en", &AssetRecord::name_en),
      Field("image", &AssetRecord::image),
      Field("tags", &AssetRecord::tags),
  });
  return t;
}

base::Error badRequest(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }
base::Error notFound(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kNotFound); }

// stat follows symbolic links, so a link counts as what it points to; a broken link or a missing
// path gives false.
bool isFileNotDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The first bytes of a file (for sniffing), empty when it cannot be read.
std::string head(const std::string& path, size_t n) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::string buf(n, '\0');
  f.read(buf.data(), static_cast<std::streamsize>(n));
  // A file shorter than n puts the stream in a failed state, yet gcount still tells how much
  // arrived. Without this cut a 20-byte file read with n = 64 would carry 44 zero bytes into the
  // sniffer.
  buf.resize(static_cast<size_t>(f.gcount()));
  return buf;
}

// The chosen view of an item: the one whose key matches (without case), else the first.
const Variant* chooseVariant(const Item& it, std::string_view want) {
  // The result points into the item's own Variants, so the item must outlive it. On null, callers
  // keep the variant text they were asked for and leave the label empty.
  if (it.Variants.empty()) return nullptr;
  const Variant* v = &it.Variants.front();
  if (!want.empty()) {
    for (const auto& cand : it.Variants) {
      if (base::EqualFold(cand.Key, want)) return &cand;
    }
  }
  return v;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

const base::FieldTable<GalleryRef>& JsonTable(const GalleryRef*) {
  static const base::FieldTable<GalleryRef> t("galleries.GalleryRef", {
      Field("kind", &GalleryRef::kind).Lenient(),
      Field("id", &GalleryRef::id).Lenient(),
      Field("variant", &GalleryRef::variant).Lenient().OmitEmpty(),
  });
  return t;
}

bool isPersonalAssetsKind(std::string_view kind) {
  std::string k = base::ToLower(base::TrimSpace(kind));
  return k == "asset" || k == "assets" || k == "my-assets";
}

std::string detectImageMIME(std::string_view path, std::string_view bytes) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last path part is searched for a dot: in "/a.b/pic" the dot belongs to the folder, so
  // the bytes decide.
  if (last.find('.') != std::string_view::npos) {
    std::string t = media::TypeByExtension(last);
    size_t semi = t.find(';');
    // Parameters are cut off before the test, so that "image/svg+xml; charset=utf-8" is returned
    // as "image/svg+xml".
    if (semi != std::string::npos && semi > 0) t = trimmed(t.substr(0, semi));
    if (t.rfind("image/", 0) == 0) return t;
  }
  // An extension that names something other than an image does not settle the matter: a picture
  // stored as "pic.txt" still gets its type from its leading bytes.
  if (!bytes.empty()) {
    std::string t = media::DetectContentType(bytes.substr(0, 512));
    if (t.rfind("image/", 0) == 0) return t;
  }
  return "application/octet-stream";
}

// Members are initialised in the order of their declaration, and env_ comes first, so the three
// others can take their client from env_.http. The parameter env has been moved from by then and
// must not be used.
Manager::Manager(Env env) : env_(std::move(env)), cache_(env_.http), market_(env_.http), installer_(env_.http) {
  auto mirrors = env_.poseAtlasMirrors ? env_.poseAtlasMirrors : [] { return PoseAtlasMirrors(); };
  // The registry stores the result of this one call, whereas the installer takes the function
  // itself. The call has to come before the move on the next line, which leaves mirrors unusable.
  registry_.poseAtlasMirrors = mirrors();
  installer_.poseAtlasMirrors = std::move(mirrors);
}

resources::PackPtr Manager::pack() const { return env_.pack ? env_.pack() : nullptr; }

Folders Manager::folders() const {
  if (!env_.galleriesDir) return {};
  return {env_.galleriesDir()};
}

std::string Manager::resolvePersonalAssetFile(std::string_view refIn) const {
  std::string ref = trimmed(refIn);
  // An empty result stands for every kind of refusal here, so callers cannot tell a missing file
  // from a forbidden one.
  if (ref.empty() || base::HasControlBytes(ref)) return {};
  fs::path p(ref);
  if (p.is_absolute()) {
    // A synced document may name any path: only pictures inside the folders the workbench serves.
    if (!isFileNotDir(ref)) return {};
    std::vector<std::string> roots = env_.allowedRoots ? env_.allowedRoots() : std::vector<std::string>{};
    // The resolved path is compared with the roots, but the caller gets the reference as it was
    // written (trimmed). With allowedRoots unset the list is empty.
    if (!base::InAllowedRoots(roots, base::Resolve(p))) return {};
    // Content is checked last, so a file outside the roots is never opened; 64 bytes are enough
    // for this test.
    if (media::SniffDecodable(head(ref, 64)).empty()) return {};
    return ref;
  }
  // A relative reference names a picture of the current pack, so it resolves to nothing while no
  // pack is loaded.
  auto pk = pack();
  if (!pk) return {};
  auto found = pk->ImagePath(ref);
  return found ? *found : std::string();
}

std::pair<Meta, std::vector<Item>> Manager::PersonalAssetsGallery() const {
  std::map<std::string, std::string> labels;
  // One arm yields a temporary and the other an lvalue, so the result is a fresh vector, which the
  // const reference keeps alive through the loop below. As emplace keeps the first label of a key,
  // a later category cannot rename an earlier one.
  const auto& cats = env_.assetCategories && env_.db ? env_.assetCategories() : builtinCategories();
  for (const auto& [k, l] : cats) labels.emplace(k, l);

  std::set<std::string> seen;
  std::vector<Item> items;
  auto add = [&](std::string_view idIn, std::string_view kind, std::string_view name, std::string_view nameEn,
                 const std::string& image, const std::vector<std::string>& tags, std::string source) {
    std::string id = trimmed(idIn);
    // The first entry with an id wins. Asset documents are added before the external library, so a
    // document hides a library picture of the same id. The comparison minds case: "A1" and "a1"
    // both stay.
    if (id.empty() || !seen.insert(id).second) return;
    Item it;
    it.ID = id;
    it.Kind = "assets";
    it.Name = base::FirstNonBlankTrimmed({name, nameEn, id});
    it.NameEn = trimmed(nameEn);
    it.Category = base::FirstNonBlankTrimmed({kind, "other"});
    // A category without a label shows its own key: a blank kind becomes "other", while an
    // unlisted kind "mood" is shown as "mood".
    auto l = labels.find(it.Category);
    it.CategoryName = l == labels.end() ? it.Category : l->second;
    it.Tags = tags;
    it.Image = image;
    it.Source = std::move(source);
    it.ImagePath = resolvePersonalAssetFile(image);
    // URLs are given only when the picture resolved to a local file, so an item with a bad
    // reference is still listed, just without a picture.
    if (!it.ImagePath.empty()) it.ImageURL = it.ThumbURL = ItemImageURL("assets", id);
    items.push_back(std::move(it));
  };

  if (env_.db) {
    if (auto docs = env_.db->ListDocs("asset", false)) {
      for (const auto& d : *docs) {
        auto j = base::ParseJSON(d.Data);
        if (!j || !j->is_object()) continue;
        AssetRecord a;
        if (!base::DecodeJSON(*j, a)) continue;
        std::string source = "local";
        // A missing, blank or non-string source leaves "local" in place and does not cost the item
        // its entry.
        if (auto s = j->find("source"); s != j->end() && s->is_string() && !base::TrimSpace(s->get<std::string>()).empty()) {
          source = trimmed(s->get<std::string>());
        }
        add(base::FirstNonBlankTrimmed({a.id, d.ID}), a.kind, base::FirstNonBlankTrimmed({a.name, d.Name}), a.name_en, a.image, a.tags, source);
      }
    }
  }
  if (env_.tukuAssets) {
    for (const auto& t : env_.tukuAssets()) add(t.ID, t.Kind, t.Name, t.NameEn, t.FilePath, {}, "skill");
  }

  Meta m;
  m.ID = "assets";
  m.Name = "自建图库";
  m.NameEn = "My Assets";
  m.Description = "用户自建与本地导入的参考图素材库";
  m.Source = "personal";
  m.PromptRole = "asset";
  m.SupportsRefImage = true;
  m.Builtin = true;
  m.LocalOnly = true;
  // The count and the categories are taken from the finished list, so both must follow the two
  // loops above and precede the move in the return.
  m.Count = static_cast<int64_t>(items.size());
  m.Categories = ComputeCategories(items);
  return {std::move(m), std::move(items)};
}

std::vector<Meta> Manager::AllGalleriesList() const {
  auto pk = pack();
  std::vector<Meta> list = registry_.List(pk.get(), folders());
  Meta personal = PersonalAssetsGallery().first;
  auto tones = std::find_if(list.begin(), list.end(), [](const Meta& m) { return m.ID == "tones"; });
  // If "tones" is the last gallery, tones + 1 equals end() and the insert simply appends.
  if (tones == list.end()) list.push_back(std::move(personal));
  else list.insert(tones + 1, std::move(personal));
  return list;
}

ItemsPage Manager::QueryItems(std::string_view kind, const Query& q) const {
  if (isPersonalAssetsKind(kind)) {
    auto items = PersonalAssetsGallery().second;
    auto [page, total] = FilterItems(items, q.Q, q.Category, q.Source, q.Series, q.Limit, q.Offset);
    return ItemsPage{std::move(page), total, true};
  }
  auto pk = pack();
  return registry_.Items(pk.get(), kind, q, folders());
}

std::optional<Item> Manager::LookupItem(std::string_view kind, std::string_view id) const {
  if (isPersonalAssetsKind(kind)) {
    std::string want = trimmed(id);
    for (auto& it : PersonalAssetsGallery().second) {
      // Ids that differ only in case both match here, and the first in list order is returned.
      if (base::EqualFold(it.ID, want)) return std::move(it);
    }
    return std::nullopt;
  }
  // The registry is handed a raw pointer, so pk has to stay in scope until the call returns.
  auto pk = pack();
  return registry_.Item(pk.get(), kind, id, folders());
}

std::optional<ImageTarget> Manager::ResolveImageTarget(std::string_view kind, std::string_view id,
                                                       std::string_view variant, bool thumb) const {
  if (isPersonalAssetsKind(kind)) {
    auto it = LookupItem(kind, id);
    if (!it || it->ImagePath.empty()) return std::nullopt;
    // Only LocalPath is filled in, so no download address goes with a personal picture. Variant
    // and thumb are ignored: the one file serves every view and size.
    ImageTarget t;
    t.LocalPath = it->ImagePath;
    return t;
  }
  auto pk = pack();
  return registry_.ResolveImageTarget(pk.get(), kind, id, variant, thumb, folders());
}

base::Result<std::string> Manager::EnsureCachedImage(const base::Context& ctx, const ImageTarget& t) {
  return cache_.EnsureCachedImage(ctx, t.LocalPath, t.CachePath, t.RemoteURLs);
}

base::Result<Json> Manager::ReadImageDataURL(const base::Context& ctx, std::string_view kindIn, std::string_view idIn,
                                             std::string_view variantIn, std::string_view size) {
  std::string kind = trimmed(kindIn), id = trimmed(idIn), variant = trimmed(variantIn);
  if (kind.empty() || id.empty()) return base::Fail(badRequest("缺少画廊类型或资源 ID"));
  // Anything but "thumb" means the full picture: "Thumb" gives the thumbnail, while "large" or an
  // empty size is reported as "full".
  bool thumb = base::EqualFold(base::TrimSpace(size), "thumb");
  auto missing = [&] { return notFound(fmt::format("找不到画廊图片 {}/{}", kind, id)); };
  auto target = ResolveImageTarget(kind, id, variant, thumb);
  if (!target) return base::Fail(missing());
  auto [wctx, cancel] = base::WithTimeout(ctx, kPictureWait);
  auto path = EnsureCachedImage(wctx, *target);
  // The time limit covers fetching alone, and cancelling before the result is examined ends it on
  // success and failure alike.
  cancel();
  if (!path) return base::Fail(badRequest("获取画廊图片失败：" + netutil::UserErrorText(path.error())));
  if (path->empty() || !isFileNotDir(*path)) return base::Fail(missing());
  std::error_code ec;
  auto bytes = fs::file_size(*path, ec);
  if (ec) return base::Fail(missing());
  // The size is tested before any content is loaded. Exactly 12,582,912 bytes still pass and grow
  // to 16,777,216 characters in base64; one byte more is refused.
  if (bytes > static_cast<uintmax_t>(kMaxDataURLBytes)) return base::Fail(badRequest("图片体积超过插件接口上限（12 MB）"));
  auto data = base::ReadFileLimited(*path, static_cast<size_t>(kMaxDataURLBytes));
  if (!data) return base::Fail(badRequest("读取画廊图片失败：" + data.error().message()));
  std::string mime = detectImageMIME(*path, *data);
  return Json{{"kind", kind},
              {"id", id},
              {"variant", variant},
              {"size", thumb ? "thumb" : "full"},
              {"mimeType", mime},
              {"dataUrl", "data:" + mime + ";base64," + base::Base64Encode(*data)},
              {"byteLength", data->size()}};
}

base::Result<Json> Manager::Materialize(const base::Context& ctx, std::string_view kindIn, std::string_view idIn,
                                        std::string_view variantIn) {
  std::string kind = trimmed(kindIn), id = trimmed(idIn), variant = trimmed(variantIn);
  // The item is looked up before its picture, so an unknown id gives a not-found error, while a
  // known item without a picture gives an invalid-argument one.
  auto item = LookupItem(kind, id);
  if (!item) return base::Fail(notFound(fmt::format("找不到画廊资源 {}/{}", kind, id)));
  auto target = ResolveImageTarget(kind, id, variant, false);
  if (!target) return base::Fail(badRequest("该资源没有可用的参考图片"));
  auto [wctx, cancel] = base::WithTimeout(ctx, kMaterializeWait);
  auto path = EnsureCachedImage(wctx, *target);
  cancel();
  if (!path || path->empty()) {
    // path.error() exists only on failure, so a successful but empty path adds no detail to the
    // message.
    return base::Fail(badRequest("下载参考图失败，请检查网络或切换镜像源后重试：" + (path ? std::string() : netutil::UserErrorText(path.error()))));
  }
  std::string key = variant, label;
  // The answer names the view by its stored key: asking for "FRONT" when the item has key "front"
  // with label "正面" returns "front" and a name ending in " · 正面". An unknown view reports the
  // first one.
  if (const Variant* v = chooseVariant(*item, variant)) {
    key = v->Key;
    label = v->Label;
  }
  std::string name = label.empty() ? item->Name : fmt::format("{} · {}", item->Name, label);
  return Json{{"ok", true},       {"kind", item->Kind}, {"id", item->ID}, {"variant", key}, {"variantLabel", label},
              {"name", name},     {"path", *path},      {"localOnly", true}};
}

ResolvedGalleryRefs Manager::ResolveGalleryRefs(const base::Context& ctx, const std::vector<GalleryRef>& refs) {
  ResolvedGalleryRefs out;
  if (refs.empty()) return out;
  std::map<std::string, Meta> metas;
  // The headers are gathered once before the loop, because each listing rebuilds the personal
  // gallery. For a repeated id the first header stays.
  for (auto& m : AllGalleriesList()) metas.emplace(m.ID, std::move(m));
  std::set<std::string> seenImages;
  for (const auto& ref : refs) {
    std::string kind = base::ToLower(base::TrimSpace(ref.kind));
    std::string id = trimmed(ref.id), variant = trimmed(ref.variant);
    if (kind.empty() || id.empty()) continue;
    // The first reference of each code kind wins: styles "ink" and then "oil" leave styleId at
    // "ink". These four kinds add neither prompts nor pictures, and their ids are not looked up.
    auto code = [&](std::string& slot) {
      if (slot.empty()) slot = id;
    };
    if (kind == "style" || kind == "styles") { code(out.styleId); continue; }
    if (kind == "layout" || kind == "layouts") { code(out.layoutId); continue; }
    if (kind == "color" || kind == "colors") { code(out.colorId); continue; }
    if (kind == "tone" || kind == "tones") { code(out.toneId); continue; }
    auto item = LookupItem(kind, id);
    if (!item) continue;
    // The personal aliases are folded into "assets", the id under which that gallery's header is
    // filed. A kind without a header is shown by its own name.
    std::string galleryID = isPersonalAssetsKind(kind) ? "assets" : kind;
    auto meta = metas.find(galleryID);
    std::string galleryName = galleryID;
    if (meta != metas.end() && !base::TrimSpace(meta->second.Name).empty()) galleryName = meta->second.Name;

    std::string key = variant, label;
    if (const Variant* v = chooseVariant(*item, variant)) {
      key = v->Key;
      label = v->Label;
    }
    std::string text = base::FirstNonBlank({item->PromptZh, item->Traits, item->PromptEn, item->Name});
    if (!text.empty()) {
      std::string itemLabel = label.empty() ? item->Name : fmt::format("{} · {}视角", item->Name, label);
      // The label is left out when the text already holds it. Item "Jump" with label "正面" and text
      // "arms up" in gallery "姿势" gives "【姿势参考：Jump · 正面视角】arms up"; with no prompt text and no
      // label, the text is the name itself and the line is "【姿势参考】Jump".
      if (!itemLabel.empty() && text.find(itemLabel) == std::string::npos) {
        out.prompts.push_back(fmt::format("【{}参考：{}】{}", galleryName, itemLabel, text));
      } else {
        out.prompts.push_back(fmt::format("【{}参考】{}", galleryName, text));
      }
    }
    // The prompt line has been added by now, so a gallery without reference images still
    // contributes its text. A kind without a header is not held back.
    if (meta != metas.end() && !meta->second.SupportsRefImage) continue;
    std::string candidate = item->ImagePath;
    // The key of the chosen view is passed on, not the requested text, so an unknown view asks for
    // the first one's picture. If resolving or fetching fails, the item's own ImagePath stands in.
    if (auto target = ResolveImageTarget(kind, id, key, false)) {
      auto [wctx, cancel] = base::WithTimeout(ctx, kPictureWait);
      auto path = EnsureCachedImage(wctx, *target);
      cancel();
      if (path && !path->empty()) candidate = *path;
    }
    // Both lists grow together inside this test, which keeps their indexes aligned. A repeated
    // path adds no second picture, though its prompt line remains.
    if (!candidate.empty() && seenImages.insert(candidate).second) {
      out.images.push_back(candidate);
      out.imageRefs.push_back(GalleryRef{galleryID, item->ID, key});
    }
  }
  return out;
}

}  // namespace velmora::galleries
