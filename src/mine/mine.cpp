/*
 * Keeps the user's own styles, layouts and assets as JSON documents in the store and tells the
 * rest of the program about changes. Each save checks its input, then holds codeMu_ while it reads
 * the earlier document, settles the code and writes, so two saves cannot be given the same new
 * code. Only after a successful write do the library mirror, the change notice, the sync kick and
 * the auto-share hook follow, as far as the kind uses them. Listing styles or layouts first
 * imports library entries that have no document yet.
 */
#include "mine/mine.h"

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "mine/codes.h"
#include "profile/profile.h"
#include "prompt/prompt.h"
#include "resources/resources.h"

namespace velmora::mine {

const base::FieldTable<StyleInput>& JsonTable(const StyleInput*) {
  using S = StyleInput;
  static const base::FieldTable<S> t("mine.StyleInput", {
      base::Field("docId", &S::docId), base::Field("number", &S::number), base::Field("name", &S::name),
      base::Field("generation_name", &S::generation_name), base::Field("reference", &S::reference),
      base::Field("description", &S::description), base::Field("traits", &S::traits),
      base::Field("traitsEn", &S::traitsEn), base::Field("image", &S::image), base::Field("images", &S::images),
      base::Field("license", &S::license), base::Field("tags", &S::tags), base::Field("strict", &S::strict),
      base::Field("autoShareSkip", &S::autoShareSkip), base::Field("autoSharePrice", &S::autoSharePrice),
  });
  return t;
}

const base::FieldTable<LayoutInput>& JsonTable(const LayoutInput*) {
  using L = LayoutInput;
  static const base::FieldTable<L> t("mine.LayoutInput", {
      base::Field("docId", &L::docId), base::Field("id", &L::id), base::Field("name", &L::name),
      base::Field("name_en", &L::name_en), base::Field("description", &L::description),
      base::Field("prompt_zh", &L::prompt_zh), base::Field("prompt_en", &L::prompt_en),
      base::Field("image", &L::image), base::Field("images", &L::images), base::Field("keywords", &L::keywords),
      base::Field("license", &L::license), base::Field("autoShareSkip", &L::autoShareSkip),
      base::Field("autoSharePrice", &L::autoSharePrice),
  });
  return t;
}

const base::FieldTable<AssetInput>& JsonTable(const AssetInput*) {
  using A = AssetInput;
  static const base::FieldTable<A> t("mine.AssetInput", {
      base::Field("id", &A::id), base::Field("kind", &A::kind), base::Field("name", &A::name),
      base::Field("name_en", &A::name_en), base::Field("image", &A::image), base::Field("dataUrl", &A::dataUrl),
      base::Field("tags", &A::tags),
  });
  return t;
}

namespace {

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }
std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The stored record of a document as an object; null when it is none.
Json record(const store::Doc& d) {
  auto j = base::ParseJSON(d.Data);
  if (!j || !j->is_object()) return nullptr;
  return std::move(*j);
}

// ImportProfileLibrary reads these entries back when a document is absent. Section "owned" makes
// the import mark the document for sending, and "local_number" lets it restore the same code
// instead of drawing a new one.
void mirrorToLibrary(const std::string& id, const std::string& kind, const std::string& name,
                     const std::string& zh, const std::string& en, const std::string& license,
                     const std::vector<std::string>& images, const std::string& code) {
  profile::PersonalResource e;
  e.ID = id;
  e.Kind = kind;
  e.Name = name;
  e.PromptZh = zh;
  e.PromptEn = en;
  e.License = license;
  e.Section = "owned";
  e.Examples = images;
  e.Extra["local_number"] = code;
  (void)profile::UpsertLibrary(std::move(e));  // the store holds the record; the mirror is a copy
}

// The stored document of an own item, or nullopt, with its record decoded as T (default when
// it does not decode).
template <class T>
std::pair<std::optional<store::Doc>, T> previous(store::DB& db, const std::string& kind, const std::string& id) {
  std::pair<std::optional<store::Doc>, T> out;
  if (id.empty()) return out;
  auto d = db.GetDoc(kind, id);
  if (!d) return out;
  // The document is kept even if its record does not decode: the save then starts from default
  // fields but still holds on to the remote identity.
  out.first = *d;
  if (auto j = base::ParseJSON(d->Data); j && j->is_object()) {
    if (auto rec = T::FromJson(*j)) out.second = std::move(*rec);
  }
  return out;
}

// Writes an own item as a document waiting to be sent; a replaced document keeps its creation
// time and its place on the web service.
base::Status putOwnDoc(store::DB& db, const std::string& kind, const std::string& id, const std::string& name,
                       const Json& data, const std::optional<store::Doc>& prev) {
  store::Doc doc;
  doc.Kind = kind;
  doc.ID = id;
  doc.Name = name;
  doc.Data = data.dump();
  doc.Dirty = true;
  if (prev) {
    doc.CreatedAt = prev->CreatedAt;
    doc.RemoteID = prev->RemoteID;
    doc.RemoteRev = prev->RemoteRev;
  }
  VTRY(db.PutDoc(doc));
  return base::Ok();
}

}  // namespace

// The sync environment is filled from env_, not from the parameter, which has already been moved
// from.
Manager::Manager(MineEnv env) : env_(std::move(env)) {
  SyncEnv se;
  se.db = env_.db;
  se.site = env_.site;
  se.uploadDir = env_.uploadDir;
  se.changed = env_.changed;
  se.allowedRoots = env_.allowedRoots;
  se.lockWait = env_.syncLockWait;
  se.emit = env_.emit;
  sync_ = std::make_unique<Syncer>(std::move(se));
}

void Manager::changed() {
  if (env_.changed) env_.changed();
}

void Manager::kick(SyncKind k) {
  if (env_.kick) env_.kick(k);
}

// The callers here hold codeMu_ from before this call until the new document is stored. Without
// that, two saves could read the same highest number and receive the same code.
std::string Manager::nextCode(std::string_view kind, std::string_view prefix) {
  auto docs = env_.db->ListDocs(kind, true);
  return NextCode(docs ? *docs : std::vector<store::Doc>{}, prefix);
}

base::Result<Json> Manager::List(const std::string& kind) {
  // An empty kind means recipes.
  if (kind == "recipe" || kind.empty()) return ListRecipes();
  if (kind != "style" && kind != "layout" && kind != "asset") {
    return base::Fail(bad("未知个人资源类型：" + kind));
  }
  // Must come before the documents are read so that imported entries show up in this same answer.
  // It takes codeMu_ itself, so List must not be called with that lock held.
  if (kind != "asset") ImportProfileLibrary();
  auto docs = VTRY(env_.db->ListDocs(kind, false));
  Json items = Json::array();
  std::set<std::string> ids;
  for (const auto& d : docs) {
    Json rec = record(d);
    // A document whose data is not a JSON object is left out instead of failing the whole list.
    if (!rec.is_object()) continue;
    if (kind == "asset") {
      if (!rec.contains("source")) rec["source"] = "local";
      // Remembered so that an outside asset with the same ID is skipped below; the user's own
      // record wins.
      if (auto it = rec.find("id"); it != rec.end() && it->is_string()) ids.insert(it->get<std::string>());
    } else {
      // These come from the document row and overwrite fields of the same name in the stored
      // record.
      rec["docId"] = d.ID;
      rec["remoteId"] = d.RemoteID;
      rec["remoteRev"] = d.RemoteRev;
      rec["dirty"] = d.Dirty;
      // The size test skips an empty string and a bare "{}", which hold nothing to show as
      // published.
      if (auto pub = env_.db->GetDoc("resource_publish", d.ID); pub && pub->Data.size() > 2) {
        if (auto pj = base::ParseJSON(pub->Data)) rec["published"] = std::move(*pj);
      }
    }
    items.push_back(std::move(rec));
  }
  if (kind == "asset") {
    // The outside library's list file is another tool's: its raw "image" is no local file, and
    // a picture counts only as a file inside that library's folder.
    std::vector<std::string> tuku = base::AllowedRoots({profile::TukuDir()});
    for (const auto& a : profile::ListTukuAssets()) {
      if (ids.count(a.ID)) continue;
      std::error_code ec;
      // An asset whose picture is missing or lies outside the folder is still listed, but with an
      // empty image.
      bool present = !a.FilePath.empty() && base::InAllowedRoots(tuku, a.FilePath) &&
                     std::filesystem::is_regular_file(base::Resolve(a.FilePath), ec);
      items.push_back(Json{{"id", a.ID}, {"kind", a.Kind}, {"name", a.Name}, {"nameEn", a.NameEn},
                           {"image", present ? a.FilePath : std::string()}, {"source", "skill"}});
    }
  }
  // Taken before the move, which leaves items without its content.
  size_t n = items.size();
  return Json{{"items", std::move(items)}, {"total", n}};
}

base::Result<Json> Manager::PutStyle(const StyleInput& in) {
  std::string name = base::FirstNonBlankTrimmed({in.name, in.generation_name});
  if (name.empty()) return base::Fail(bad("画风名称不能为空"));
  // The description wins over the trait fields. If only traitsEn is filled in, the same text
  // serves as both the main and the English traits.
  std::string traits = base::FirstNonBlankTrimmed({in.description, in.traits, in.traitsEn});
  if (traits.empty()) return base::Fail(bad("请填写画风视觉特征描述"));
  std::string traitsEn = base::FirstNonBlankTrimmed({in.traitsEn, in.traits});
  // The check runs in either mode. Strict input is refused because of it; otherwise the style is
  // saved and the findings are returned under "violations", which is null when there are none.
  std::vector<std::string> violations = prompt::CheckTraitViolations(traits);
  if (in.strict && !violations.empty()) {
    return base::Fail(bad("画风特征不能包含具体人物、服饰或场景：" + base::Join(violations, "、"))
                          .WithCode("trait_subject_violation"));
  }
  std::string docId = trim(in.docId);
  // The document ID is the storage key and is separate from the visible code in Number, so the
  // code can change without creating a second document.
  if (docId.empty()) docId = "mine:" + base::NewUUID();

  std::lock_guard<std::mutex> lock(codeMu_);
  auto [prevDoc, prev] = previous<resources::Style>(*env_.db, "style", docId);
  resources::Style st;
  // A number from the input comes first, then the one already stored. Only a style with neither
  // draws a new code, so an ordinary edit does not use up a number.
  st.Number = base::FirstNonBlankTrimmed({in.number, prev.Number});
  if (st.Number.empty()) st.Number = nextCode("style", "MY-S-");
  st.Group = "MY 我的画风 / My Styles";
  st.GroupCode = "MY";
  st.GroupZh = "我的画风";
  st.GroupEn = "My Styles";
  // A blank licence in an edit keeps the stored one; the default applies only when both are blank.
  st.License = base::FirstNonBlank({in.license, prev.License, kDefaultLicense});
  ImageList imgs = CleanLocalImageList(in.image, in.images);
  st.Image = imgs.image;
  st.Images = imgs.images;
  // The remote address belongs to the earlier main picture. It is carried over only while that
  // picture is unchanged, or the style would point to the wrong image.
  if (!st.Image.empty() && st.Image == prev.Image) st.RemoteImageURL = prev.RemoteImageURL;
  st.Reference = base::FirstNonBlank({in.reference, prev.Reference, "自建画风"});
  st.GenerationName = base::FirstNonBlank({in.generation_name, name});
  st.Traits = traits;
  st.TraitsEn = traitsEn;
  st.Source = "mine";
  st.NameZh = name;
  // The given tags replace the stored ones; there is no fallback to the earlier record as there is
  // for the licence and reference.
  st.Tags = in.tags;

  // A failed write returns here, so no mirror entry, notice or sync is produced for a style that
  // was not stored.
  VTRY(putOwnDoc(*env_.db, "style", docId, name, st.ToJson(), prevDoc));
  mirrorToLibrary(docId, "style", name, st.Traits, st.TraitsEn, st.License, st.Images, st.Number);
  // This and the hooks below run while codeMu_ is still held. The lock is not recursive, so none
  // of them may call back on the same thread into a method that takes it.
  changed();
  kick(SyncKind::kResources);
  if (env_.scheduleAutoShare) env_.scheduleAutoShare("style", docId, name, st.Image, in.autoShareSkip, in.autoSharePrice);
  Json v = Json(nullptr);
  if (!violations.empty()) v = Json(violations);
  return Json{{"style", st.ToJson()}, {"docId", docId}, {"violations", v}};
}

base::Result<Json> Manager::PutLayout(const LayoutInput& in) {
  std::string name = trim(in.name);
  std::string zh = base::FirstNonBlankTrimmed({in.description, in.prompt_zh, in.prompt_en});
  if (name.empty() || zh.empty()) return base::Fail(bad("图型名称与排版约束不能为空"));
  // Either language can stand in for the other: with only prompt_en given, both prompts hold that
  // text.
  std::string en = base::FirstNonBlankTrimmed({in.prompt_en, in.prompt_zh});
  std::string docId = trim(in.docId);
  if (docId.empty()) docId = "mine:" + base::NewUUID();

  std::lock_guard<std::mutex> lock(codeMu_);
  auto [prevDoc, prev] = previous<resources::Layout>(*env_.db, "layout", docId);
  resources::Layout lay;
  // For a layout the visible code sits in its ID field, while docId remains the storage key. An
  // edit without an id keeps the stored code.
  lay.ID = base::FirstNonBlankTrimmed({in.id, prev.ID});
  if (lay.ID.empty()) lay.ID = nextCode("layout", "MY-L-");
  lay.Category = "mine";
  lay.Name = name;
  lay.NameEn = base::FirstNonBlank({in.name_en, name});
  ImageList imgs = CleanLocalImageList(in.image, in.images);
  lay.Image = imgs.image;
  lay.Images = imgs.images;
  // Same rule as for styles: the remote address is dropped as soon as the main picture changes.
  if (!lay.Image.empty() && lay.Image == prev.Image) lay.RemoteImageURL = prev.RemoteImageURL;
  lay.Keywords = in.keywords;
  lay.PromptZh = zh;
  lay.PromptEn = en;
  lay.License = base::FirstNonBlank({in.license, prev.License, kDefaultLicense});
  lay.Source = "mine";

  VTRY(putOwnDoc(*env_.db, "layout", docId, name, lay.ToJson(), prevDoc));
  mirrorToLibrary(docId, "layout", name, lay.PromptZh, lay.PromptEn, lay.License, lay.Images, lay.ID);
  changed();
  kick(SyncKind::kResources);
  if (env_.scheduleAutoShare) env_.scheduleAutoShare("layout", docId, name, lay.Image, in.autoShareSkip, in.autoSharePrice);
  return Json{{"layout", lay.ToJson()}, {"docId", docId}};
}

base::Result<Json> Manager::PutAsset(const AssetInput& in) {
  std::string name = trim(in.name);
  if (name.empty()) return base::Fail(bad("资产名称不能为空"));
  std::string kind = trim(in.kind);
  if (kind.empty()) kind = "other";
  std::string image = in.image;
  // Decoding and writing the file happen before the lock is taken, so a large upload does not hold
  // up other saves. Inline data takes precedence over the image field.
  if (!in.dataUrl.empty()) image = VTRY(SaveUploadedDataURL(env_.uploadDir, in.dataUrl)).path;
  std::string id = in.id;
  std::vector<std::string> tags = in.tags.value_or(std::vector<std::string>{});

  std::lock_guard<std::mutex> lock(codeMu_);
  auto [prevDoc, prev] = previous<resources::Asset>(*env_.db, "asset", id);
  // An edit sent without a picture keeps the stored one.
  if (prevDoc && image.empty()) {
    image = prev.Image;
    if (!in.tags) tags = prev.Tags;
  }
  // Tested only after the fallback, so an edit may omit the picture but a new asset may not.
  if (base::TrimSpace(image).empty()) return base::Fail(bad("请先选择或粘贴参考图片"));
  // Unlike styles and layouts, an asset uses its code as the document ID. The category therefore
  // shapes the code only at creation: a prop saved as MY-PR-004 keeps that ID when it later
  // becomes a scene.
  if (id.empty()) id = nextCode("asset", AssetCodePrefix(kind));
  resources::Asset a;
  a.ID = id;
  a.Kind = kind;
  a.Name = name;
  a.NameEn = base::FirstNonBlank({in.name_en, name});
  a.Image = image;
  a.Tags = tags;

  VTRY(putOwnDoc(*env_.db, "asset", id, name, a.ToJson(), prevDoc));
  kick(SyncKind::kAssets);
  return Json{{"asset", a.ToJson()}};
}

// An ID without a document is not an error; the answer is still ok.
base::Status Manager::Delete(const std::string& kind, const std::string& id) {
  if (kind == "recipe") {
    DeleteRecipe(id);
    return base::Ok();
  }
  if (kind != "style" && kind != "layout" && kind != "asset") {
    return base::Fail(bad("未知个人资源类型：" + kind));
  }
  bool tomb = false;
  if (auto d = env_.db->GetDoc(kind, id)) {
    if (env_.removeAutoShare) env_.removeAutoShare(kind, id);
    // An item known to the web service stays as a dirty tombstone so that the deletion can be
    // sent; one that never got there is removed outright.
    if (!d->RemoteID.empty()) {
      d->Dirty = true;
      d->Deleted = true;
      // Set only when the tombstone was really written, so that sync is kicked only if there is a
      // deletion to send.
      tomb = env_.db->PutDoc(*d).has_value();
    } else {
      (void)env_.db->DeleteDocHard(kind, id);  // a delete answers ok whatever the store says
    }
  }
  // The library entry is removed even if no document was found. Were it left behind after a
  // document is removed outright, the next listing would import it and bring the item back.
  if (kind != "asset") {
    (void)profile::DeleteLibrary(id);
    changed();
    if (tomb) kick(SyncKind::kResources);
  } else if (tomb) {
    kick(SyncKind::kAssets);
  }
  return base::Ok();
}

// Creates documents for library entries that lack one. It locks codeMu_, so it must not be called
// by code that already holds it.
void Manager::ImportProfileLibrary() {
  auto lib = profile::ReadLibrary();
  if (!lib || lib->first.empty()) return;
  bool any = false;
  std::lock_guard<std::mutex> lock(codeMu_);
  for (const auto& e : lib->first) {
    if (e.Kind != "style" && e.Kind != "layout") continue;
    // An existing document is never overwritten, which makes repeated imports harmless to later
    // edits.
    if (env_.db->GetDoc(e.Kind, e.ID)) continue;
    std::string code;
    if (auto it = e.Extra.find("local_number"); it != e.Extra.end() && it->second.is_string()) {
      code = it->second.get<std::string>();
    }
    // Asked for inside the loop, after the earlier entries are stored, so two entries without a
    // code get successive ones, such as MY-S-004 and MY-S-005.
    if (code.empty()) code = nextCode(e.Kind, e.Kind == "style" ? "MY-S-" : "MY-L-");
    store::Doc doc;
    doc.Kind = e.Kind;
    doc.ID = e.ID;
    doc.Name = e.Name;
    // Only the user's own entries are marked for sending; collected ones are stored without it.
    doc.Dirty = e.Section == "owned";
    if (e.Kind == "style") {
      resources::Style st;
      st.Number = code;
      st.Group = "MY 我的画风 / My Styles";
      st.GroupCode = "MY";
      st.GroupZh = "我的画风";
      st.GroupEn = "My Styles";
      st.GenerationName = e.Name;
      st.NameZh = e.Name;
      st.Traits = e.PromptZh;
      st.TraitsEn = e.PromptEn;
      st.License = e.License;
      st.Source = e.Section == "collected" ? "unlocked" : "mine";
      doc.Data = st.ToJson().dump();
    } else {
      resources::Layout lay;
      lay.ID = code;
      lay.Category = "mine";
      lay.Source = "mine";
      lay.Name = e.Name;
      lay.PromptZh = e.PromptZh;
      lay.PromptEn = e.PromptEn;
      doc.Data = lay.ToJson().dump();
    }
    if (env_.db->PutDoc(doc)) any = true;
  }
  // One notice covers the whole import, and none is sent when nothing was added.
  if (any) changed();
}

}  // namespace velmora::mine
