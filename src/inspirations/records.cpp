/*
 * Keeps inspiration records, their folder list and their picture files. Records are read through
 * the field tables but written by hand-built appenders, which serve owned records and borrowed
 * views alike. A save fills in missing defaults before it builds the document, and a single save
 * reads the record back to return what the store holds. The folder list is one key-value entry,
 * seeded from the category table on first use; records without a folder are then sorted by the
 * same table's keywords.
 */
#include "inspirations/records.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "works/image_helpers.h"

namespace velmora::inspirations {

namespace fs = std::filesystem;

const base::FieldTable<Slot>& JsonTable(const Slot*) {
  static const base::FieldTable<Slot> t("inspirations.Slot", {
      base::Field("key", &Slot::key),
      base::Field("label", &Slot::label),
      base::Field("defaultValue", &Slot::defaultValue),
  });
  return t;
}

// Keys, order and omission must agree with appendRecord, which writes what this table reads back.
// A field added only here would be read but lost at the next save.
const base::FieldTable<Data>& JsonTable(const Data*) {
  static const base::FieldTable<Data> t("inspirations.Data", {
      base::Field("title", &Data::title),
      base::Field("imagePath", &Data::imagePath).OmitEmpty(),
      base::Field("imageUrl", &Data::imageUrl).OmitEmpty(),
      base::Field("prompt", &Data::prompt),
      base::Field("promptZh", &Data::promptZh).OmitEmpty(),
      base::Field("rawText", &Data::rawText).OmitEmpty(),
      base::Field("slots", &Data::slots).OmitEmpty(),
      base::Field("tags", &Data::tags).OmitEmpty(),
      base::Field("folder", &Data::folder).OmitEmpty(),
      base::Field("notes", &Data::notes).OmitEmpty(),
      base::Field("source", &Data::source),
      base::Field("sourceUrl", &Data::sourceUrl).OmitEmpty(),
      base::Field("sourceAuthor", &Data::sourceAuthor).OmitEmpty(),
      base::Field("runId", &Data::runId).OmitEmpty(),
      base::Field("workId", &Data::workId).OmitEmpty(),
      base::Field("publishedId", &Data::publishedId).OmitEmpty(),
      base::Field("publishedUrl", &Data::publishedUrl).OmitEmpty(),
      base::Field("publishedPrice", &Data::publishedPrice).OmitEmpty().Lenient(),
      base::Field("recipe", &Data::recipe).OmitEmpty(),
      base::Field("refSpecs", &Data::refSpecs).OmitEmpty(),
      base::Field("suggestedStyle", &Data::suggestedStyle).OmitEmpty(),
      base::Field("aiOrganized", &Data::aiOrganized).OmitEmpty(),
      base::Field("favorite", &Data::favorite).OmitEmpty(),
      base::Field("liked", &Data::liked).OmitEmpty(),
      base::Field("createdAt", &Data::createdAt).OmitEmpty(),
  });
  return t;
}

namespace {

// The comma comes first, so whoever opens an object has to deal with the first one. The key is
// copied without escaping, so pass only plain literals.
void key(std::string& out, const char* k) {
  out.append(",\"");
  out.append(k);
  out.append("\":");
}
void str(std::string& out, const char* k, std::string_view v) {
  key(out, k);
  base::AppendJSONString(out, v);
}
void ostr(std::string& out, const char* k, std::string_view v) {
  if (!v.empty()) str(out, k, v);
}
void oflag(std::string& out, const char* k, bool v) {
  if (v) {
    key(out, k);
    out.append("true");
  }
}
// Counts null, {} and [] as empty. A zero, a false or an empty text is a value and is kept.
bool emptyJson(const Json& j) { return j.is_null() || ((j.is_object() || j.is_array()) && j.empty()); }
const std::vector<Slot>& slotsOf(const Data& d) { return d.slots; }
// A view points to its slots and may have none. The shared empty list gives appendRecord a
// reference that stays valid in both cases.
const std::vector<Slot>& slotsOf(const DataView& d) {
  static const std::vector<Slot> none;
  return d.slots ? *d.slots : none;
}
const Json& jsonOf(const Json& v) { return v; }
// As with the slots, a null pointer in a view reads as JSON null, so it is left out of answers and
// of the stored form.
const Json& jsonOf(const Json* v) {
  static const Json none;
  return v ? *v : none;
}

// The record's keys, each with its leading comma, in table order. Answers leave out empty
// recipes and reference lists; the stored form leaves out only null ones, as the field table does.
template <class R>
void appendRecord(std::string& out, const R& d, bool stored) {
  const std::vector<Slot>& slots = slotsOf(d);
  // Title, prompt and source are written even when empty, like their table entries without
  // OmitEmpty; the other texts are left out when empty.
  str(out, "title", d.title);
  ostr(out, "imagePath", d.imagePath);
  ostr(out, "imageUrl", d.imageUrl);
  str(out, "prompt", d.prompt);
  ostr(out, "promptZh", d.promptZh);
  ostr(out, "rawText", d.rawText);
  if (!slots.empty()) {
    key(out, "slots");
    out.push_back('[');
    for (size_t i = 0; i < slots.size(); ++i) {
      if (i) out.push_back(',');
      // The first key is written by hand because key() would put a comma after the brace. The
      // result has the form {"key":"a","label":"b","defaultValue":"c"}.
      out.append("{\"key\":");
      base::AppendJSONString(out, slots[i].key);
      str(out, "label", slots[i].label);
      str(out, "defaultValue", slots[i].defaultValue);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!d.tags.empty()) {
    key(out, "tags");
    out.push_back('[');
    for (size_t i = 0; i < d.tags.size(); ++i) {
      if (i) out.push_back(',');
      base::AppendJSONString(out, d.tags[i]);
    }
    out.push_back(']');
  }
  ostr(out, "folder", d.folder);
  ostr(out, "notes", d.notes);
  str(out, "source", d.source);
  ostr(out, "sourceUrl", d.sourceUrl);
  ostr(out, "sourceAuthor", d.sourceAuthor);
  ostr(out, "runId", d.runId);
  ostr(out, "workId", d.workId);
  ostr(out, "publishedId", d.publishedId);
  ostr(out, "publishedUrl", d.publishedUrl);
  if (d.publishedPrice != 0) {
    key(out, "publishedPrice");
    out.append(std::to_string(d.publishedPrice));
  }
  for (auto [k, v] : {std::pair<const char*, const Json*>{"recipe", &jsonOf(d.recipe)}, {"refSpecs", &jsonOf(d.refSpecs)}}) {
    // A recipe of {} shows the difference: it is dropped from an answer but stored as {}. A null
    // one is dropped from both.
    if (stored ? v->is_null() : emptyJson(*v)) continue;
    key(out, k);
    out.append(base::Marshal(*v));
  }
  ostr(out, "suggestedStyle", d.suggestedStyle);
  oflag(out, "aiOrganized", d.aiOrganized);
  oflag(out, "favorite", d.favorite);
  oflag(out, "liked", d.liked);
  ostr(out, "createdAt", d.createdAt);
}

}  // namespace

// Writes one flat object: the record's keys follow the item's own on the same level, without a
// nested data object. The id opens the object, so the commas that key() writes all fall between
// two keys.
void AppendJSON(std::string& out, const Item& it) {
  out.append("{\"id\":");
  base::AppendJSONString(out, it.id);
  str(out, "name", it.name);
  str(out, "updatedAt", it.updatedAt);
  ostr(out, "category", it.category);
  ostr(out, "runPublishedWorkId", it.runPublishedWorkId);
  ostr(out, "runPublishedUrl", it.runPublishedUrl);
  oflag(out, "runIsSkill", it.runIsSkill);
  appendRecord(out, it.data, false);
  out.push_back('}');
}

namespace {

template <class R>
std::string recordJSON(const R& d) {
  std::string out;
  // Room for the long texts plus 256 bytes for the rest, to save regrowing the string. It is an
  // estimate: escaping and large recipes can go beyond it.
  out.reserve(256 + d.prompt.size() + d.promptZh.size() + d.rawText.size() + d.notes.size());
  appendRecord(out, d, true);
  out[0] = '{';  // the title's leading comma
  out.push_back('}');
  return out;
}

}  // namespace

// Both forms run through the same template, so a view and an owned record with the same content
// give the same stored text.
std::string RecordJSON(const Data& d) { return recordJSON(d); }
std::string RecordJSON(const DataView& d) { return recordJSON(d); }

// Goes through the text of AppendJSON, so both answers have the same keys and omissions by
// construction.
Json ToJson(const Item& item) {
  std::string s;
  AppendJSON(s, item);
  auto j = base::ParseJSON(s);
  return j ? *j : Json::object();
}

// The order of the rows decides ties, since the search stops at the first row with a hit: 科普海报
// contains keywords of the first and the third row and becomes 科普信息图. Keywords must be in lower
// case, because they are compared with lowered text.
const std::vector<Category>& inspirationCategories() {
  static const std::vector<Category> t = {
      {"科普信息图", {"信息图", "科普", "自然科学", "标本", "档案", "教育", "流程图", "知识卡", "结构", "拆解", "图解",
                     "数据", "百科", "对比图", "infographic"}},
      {"角色设定", {"角色设定", "三视图", "角色", "一致性", "ip", "盲盒", "潮玩", "三维", "3d", "动画", "手办", "立绘",
                   "q版", "character"}},
      {"海报排版", {"海报", "排版", "负空间", "极简", "封面", "杂志", "书法", "题字", "字体", "社媒", "小红书", "卡片",
                   "poster", "editorial"}},
      {"人物写真", {"人像", "写真", "摄影", "汉服", "古风", "自拍", "姿势", "网格", "工笔人物", "肖像", "时尚", "穿搭",
                   "模特", "portrait"}},
      {"插画绘本", {"插画", "绘本", "手绘", "水彩", "漫画", "二次元", "治愈", "卡通", "儿童", "涂鸦", "线稿", "国画",
                   "工笔", "illustration"}},
      {"场景氛围", {"场景", "风景", "建筑", "室内", "街景", "氛围", "电影感", "光影", "微缩", "空间", "雨夜", "雪景",
                   "landscape"}},
      {"创意脑洞", {"创意", "反差", "超现实", "电商", "产品", "包装", "奇幻", "特效", "合成", "广告", "概念", "surreal"}},
  };
  return t;
}

namespace {

// A plain substring search, row by row: 水彩画 contains 水彩 and gives 插画绘本. The argument must already
// be in lower case; an empty result means no hit.
std::string walk(const std::string& lowered) {
  for (const auto& row : inspirationCategories()) {
    for (const auto& k : row.keywords) {
      if (lowered.find(k) != std::string::npos) return row.name;
    }
  }
  return {};
}

}  // namespace

// Looks at the strongest evidence first: a tag that names a category, keywords in the tags, then
// title and notes, and the prompts last. A later source is read only if the earlier ones gave
// nothing.
std::string inferInspirationCategory(const Data& d) {
  for (const auto& t : d.tags) {
    // The exact pass covers all tags before any keyword counts. With the tags 科普 and #海报排版 the
    // answer is 海报排版, while the keyword search alone would stop at 科普信息图.
    std::string_view v = base::TrimPrefix(base::TrimSpace(t), "#");
    for (const auto& row : inspirationCategories()) {
      if (v == row.name) return row.name;
    }
  }
  if (auto c = walk(base::ToLower(base::Join(d.tags, " "))); !c.empty()) return c;
  if (auto c = walk(base::ToLower(d.title + " " + d.notes)); !c.empty()) return c;
  std::string prompts = d.promptZh + " " + d.prompt;
  if (!base::TrimSpace(prompts).empty()) {
    if (auto c = walk(base::ToLower(prompts)); !c.empty()) return c;
  }
  // No match is reported as the catch-all category, not as an empty text, so callers have to
  // compare with this constant.
  return kOtherCategory;
}

// Trims around the hash sign on both sides and drops repeats without regard to case, keeping the
// first spelling: " #Poster ", "poster" and "# 海报" become "Poster" and "海报". Blank tags do not
// count towards the limit of 12.
std::vector<std::string> normalizeInspirationTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : tags) {
    std::string v(base::TrimSpace(base::TrimPrefix(base::TrimSpace(t), "#")));
    if (v.empty()) continue;
    if (!seen.insert(base::ToLower(v)).second) continue;
    out.push_back(std::move(v));
    if (out.size() >= 12) break;
  }
  return out;
}

// The one rule for folder names, used for typed, proposed, stored and built-in names. Runs of
// white space become single spaces, so "  人物   写真 " is kept as "人物 写真".
base::Result<std::string> cleanInspirationFolderName(std::string_view name) {
  std::string clean = base::Join(base::Fields(name), " ");
  if (clean.empty()) return base::Fail(base::InvalidArgument("分组名称不能为空"));
  // These names stand for views of the library and not for real folders; a folder of the same name
  // could not be told apart from them.
  if (clean == kUngroupedKey || clean == "全部" || clean == "未分组") {
    return base::Fail(base::InvalidArgument("「" + clean + "」为系统保留名称，请换一个分组名"));
  }
  // Counts characters, not bytes: a name of 40 Chinese characters passes although it takes 120
  // bytes in UTF-8.
  if (base::RuneCount(clean) > 40) return base::Fail(base::InvalidArgument("分组名称最多 40 个字"));
  return clean;
}

std::vector<std::string> defaultInspirationFolders() {
  std::vector<std::string> out;
  for (const auto& row : inspirationCategories()) {
    if (auto c = cleanInspirationFolderName(row.name)) out.push_back(*c);
  }
  return out;
}

// Has no way to fail: data that cannot be parsed gives an item that still has its id, name and
// update time. One damaged document therefore does not stop a whole list from loading.
Item itemFromDoc(const store::Doc& doc) {
  Item it;
  it.id = doc.ID;
  it.name = doc.Name;
  it.updatedAt = doc.UpdatedAt;
  // Empty data is read as an empty object, since an empty text is not valid JSON.
  if (auto j = base::ParseJSON(doc.Data.empty() ? "{}" : doc.Data)) (void)base::DecodeJSON(*j, it.data);
  if (it.data.title.empty()) it.data.title = doc.Name;
  return it;
}

Store::Store(std::shared_ptr<store::DB> db, std::string imageDir) : db_(std::move(db)), imageDir_(std::move(imageDir)) {}

namespace {

// The document of a save; d gets the save's defaults.
store::Doc inspirationDoc(std::string id, Data& d) {
  // An empty id means a new record. A given id is used as it is, without asking whether the record
  // exists.
  if (id.empty()) id = base::NewID("insp");
  if (base::TrimSpace(d.title).empty()) {
    // Takes the first 24 characters of the first text that is not blank. The fixed last entry
    // makes sure that a title comes out.
    d.title = base::TruncateRunes(base::FirstNonBlankTrimmed({d.promptZh, d.prompt, d.rawText, "未命名灵感"}), 24);
  }
  if (d.source.empty()) d.source = "import";
  // Set only when missing, so the creation time survives later saves.
  if (d.createdAt.empty()) d.createdAt = store::Now();
  store::Doc doc;
  doc.Kind = kDocKind;
  doc.ID = std::move(id);
  // Name and data are taken from d after the defaults are filled in; built any earlier, the
  // document would lack them.
  doc.Name = d.title;
  doc.Data = RecordJSON(d);
  return doc;
}

}  // namespace

// Reads the record back through the document's id, which may have just been generated, so the
// caller gets the stored update time. A caller that must not bring back a deleted item has to
// check for it first.
base::Result<Item> Store::saveInspiration(std::string id, Data d) {
  store::Doc doc = inspirationDoc(std::move(id), d);
  VTRY(db_->PutDoc(doc));
  return readInspiration(doc.ID);
}

base::Status Store::saveInspirations(const std::vector<Item>& items) {
  std::vector<store::Doc> docs;
  docs.reserve(items.size());
  for (const auto& it : items) {
    // The defaults go into a copy, so the caller's items stay as they were. All documents go to
    // the store in one call.
    Data d = it.data;
    docs.push_back(inspirationDoc(it.id, d));
  }
  return db_->PutDocs(docs);
}

// Writes the batch with the update times the caller last saw, so that the store can compare them
// with its own. The defaults are filled into the caller's items directly, and stay there even if
// the write is refused.
base::Result<uint64_t> Store::saveInspirationsIfUnchanged(std::vector<Item>& items) {
  std::vector<store::Doc> docs;
  std::vector<std::string> seen;
  docs.reserve(items.size());
  seen.reserve(items.size());
  for (auto& it : items) {
    docs.push_back(inspirationDoc(it.id, it.data));
    seen.push_back(it.updatedAt);
  }
  uint64_t version = VTRY(db_->PutDocsIfUnchanged(docs, seen));
  for (size_t i = 0; i < items.size(); ++i) {
    // The store's new names and times go back into the items, so the next conditional save of the
    // same items starts from the current state.
    items[i].name = docs[i].Name;
    items[i].updatedAt = docs[i].UpdatedAt;
  }
  return version;
}

// Tests the three fields that inspirationDoc would fill in. A view is written as it stands, so its
// defaults must be there beforehand; a new default there needs a test here.
bool Store::hasSaveDefaults(const DataView& d) {
  return !base::TrimSpace(d.title).empty() && !d.source.empty() && !d.createdAt.empty();
}

base::Result<uint64_t> Store::saveViewsIfUnchanged(const std::vector<std::string_view>& ids,
                                                   const std::vector<DataView>& records,
                                                   const std::vector<std::string_view>& seen, std::string* updatedAt) {
  // The three lists are matched by position, so unequal lengths would pair a record with the wrong
  // id or time.
  if (ids.size() != records.size() || ids.size() != seen.size()) {
    return base::Fail(base::InvalidArgument("one id, record and update time each"));
  }
  std::vector<store::Doc> docs(ids.size());
  std::vector<std::string> seenTimes(seen.begin(), seen.end());
  for (size_t i = 0; i < ids.size(); ++i) {
    // The records are all checked before the store is called, so a single incomplete one refuses
    // the whole batch with nothing written.
    if (!hasSaveDefaults(records[i])) return base::Fail(base::InvalidArgument("record without its save defaults"));
    docs[i].Kind = kDocKind;
    docs[i].ID = ids[i];
    docs[i].Name = records[i].title;
    docs[i].Data = RecordJSON(records[i]);
  }
  uint64_t version = VTRY(db_->PutDocsIfUnchanged(docs, seenTimes));
  // Reports the first document's time for the batch. With an empty batch the caller's text is left
  // unchanged.
  if (updatedAt && !docs.empty()) *updatedAt = docs.front().UpdatedAt;
  return version;
}

base::Result<Item> Store::readInspiration(std::string_view id) {
  store::Doc doc = VTRY(db_->GetDoc(kDocKind, id));
  return itemFromDoc(doc);
}

base::Result<std::vector<Item>> Store::listInspirations() {
  auto docs = VTRY(db_->ListDocs(kDocKind, false));
  std::vector<Item> out;
  out.reserve(docs.size());
  for (const auto& d : docs) out.push_back(itemFromDoc(d));
  return out;
}

base::Status Store::deleteInspiration(std::string_view id) { return db_->DeleteDocHard(kDocKind, id); }

namespace {

// Drops names that break the rule without reporting them, and keeps the first of equal names in
// the given order. The comparison is exact, so "Poster" and "poster" both stay.
std::vector<std::string> cleanList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto c = cleanInspirationFolderName(n);
    if (!c) continue;
    if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return out;
}

}  // namespace

namespace {

// The stored list's names; nullopt when it is not a list of texts.
std::optional<std::vector<std::string>> storedFolderNames(const Json& stored) {
  if (!stored.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& v : stored) {
    // One entry that is not a text rejects the whole list, while a text that breaks the name rule
    // is only dropped: ["a",1] gives nullopt, ["a","全部"] gives ["a"]. An empty array is a valid,
    // empty list.
    if (!v.is_string()) return std::nullopt;
    names.push_back(v.get<std::string>());
  }
  return cleanList(names);
}

}  // namespace

// Reads the saved list and stores the defaults on first use, so this read can write, both to the
// list and to records without a folder.
std::vector<std::string> Store::loadSavedInspirationFolders() {
  Json stored;
  auto st = db_->GetKV(kFoldersKey, stored);
  if (!st) {
    // Only a missing entry leads to seeding. After another read error the list may well exist, so
    // nothing is written and an empty list comes back.
    if (!store::IsNotFound(st.error())) return {};
    // The first use: the defaults, unless a change stored a list meanwhile.
    auto saved = updateInspirationFolders([](std::vector<std::string>&) { return base::Ok(); });
    // If the defaults could not be stored, they are still returned, and the next call tries again.
    return saved ? *saved : defaultInspirationFolders();
  }
  return storedFolderNames(stored).value_or(std::vector<std::string>{});  // not a list of texts: the read failed
}

// Gives the default names for a missing entry without storing them or touching any record. Only
// when an entry was found does it go on to the normal load.
std::vector<std::string> Store::peekSavedInspirationFolders() {
  Json stored;
  auto st = db_->GetKV(kFoldersKey, stored);
  if (!st) return store::IsNotFound(st.error()) ? cleanList(defaultInspirationFolders()) : std::vector<std::string>{};
  return loadSavedInspirationFolders();
}

// Replaces the whole list without looking at the stored one, and returns what was written after
// cleaning. To change a single entry use updateInspirationFolders, which starts from the current
// list.
base::Result<std::vector<std::string>> Store::saveInspirationFolders(const std::vector<std::string>& names) {
  std::vector<std::string> clean = cleanList(names);
  VTRY(db_->SetKV(kFoldersKey, Json(clean)));
  return clean;
}

// Applies the change to the list the store hands over, not to one read earlier, so it builds on
// the latest state. An error from the change leaves the callback before there is a new value to
// store.
base::Result<std::vector<std::string>> Store::updateInspirationFolders(
    const std::function<base::Status(std::vector<std::string>&)>& change) {
  bool seeded = false;
  std::vector<std::string> list;
  VTRY(db_->UpdateKV(kFoldersKey, [&](const Json* cur) -> base::Result<Json> {
    // Flag and list are assigned afresh in the callback, so they describe the value it last worked
    // on.
    seeded = cur == nullptr;
    list = cur ? storedFolderNames(*cur).value_or(std::vector<std::string>{}) : defaultInspirationFolders();
    VTRY(change(list));
    // Cleaned after the change, so a change may add raw or repeated names and the list still keeps
    // the rules.
    list = cleanList(list);
    return Json(list);
  }));
  // Runs after the store's update has returned, because it reads and saves documents itself. Only
  // the call that found no list gets here, which keeps later records without a folder out of this
  // sorting.
  if (seeded) backfillDefaultFoldersOnce();
  return list;
}

// Adds a name if it is not there yet; a name that breaks the rule is ignored. The search runs
// inside the update, so an entry added since the caller loaded its copy is not added twice.
void Store::ensureInspirationFolder(std::string_view name) {
  auto clean = cleanInspirationFolderName(name);
  if (!clean) return;
  (void)updateInspirationFolders([&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), *clean) == list.end()) list.push_back(*clean);
    return base::Ok();
  });
}

void Store::backfillDefaultFoldersOnce() {
  auto docs = db_->ListDocs(kDocKind, false);
  if (!docs) return;
  for (const auto& doc : *docs) {
    auto j = base::ParseJSON(doc.Data.empty() ? "{}" : doc.Data);
    // Documents that cannot be read are skipped. Saving them from an empty record would replace
    // their data with nothing but defaults.
    if (!j) continue;
    Data d;
    if (!base::DecodeJSON(*j, d)) continue;
    // A folder already chosen is kept. Records that match no category also stay as they are, since
    // the catch-all is not used as a folder.
    if (!base::TrimSpace(d.folder).empty()) continue;
    std::string cat = inferInspirationCategory(d);
    if (cat == kOtherCategory) continue;
    d.folder = cat;
    (void)saveInspiration(doc.ID, std::move(d));
  }
}

// Creates the directory on demand and sets its mode at each call. Errors are ignored here; a
// directory that cannot be used shows up when a file is written.
std::string Store::inspirationImageDir() const {
  std::error_code ec;
  fs::create_directories(imageDir_, ec);
  fs::permissions(imageDir_, fs::perms(0755), fs::perm_options::replace, ec);
  return imageDir_;
}

base::Result<std::string> Store::saveInspirationImageBytes(std::string_view id, std::string_view bytes) {
  // No bytes is not an error: the caller gets an empty path, which in a record means no local
  // picture.
  if (bytes.empty()) return std::string();
  // The id becomes the file name, so separators, dot names and control bytes are refused: "a/b"
  // would point into another directory.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || base::HasControlBytes(id)) {
    return base::Fail(base::InvalidArgument("灵感 ID 不能用作文件名"));
  }
  fs::path dir = inspirationImageDir();
  // The extension comes from the bytes themselves and not from a name or address, so it fits the
  // real content. SafeJoin then checks the finished name against the directory.
  fs::path file = VTRY(base::SafeJoin(dir, std::string(id) + works::sniffImageExt(bytes)));
  VTRY(base::WriteFileAtomic(file, bytes));
  std::error_code ec;
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace, ec);
  return file.string();
}

// Deletes a picture only if it lies inside the image directory, since a record's path may also
// name a file elsewhere on the disk.
void Store::cleanupInspirationLocalImage(std::string_view path) const {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return;
  std::error_code ec;
  fs::path dir = fs::absolute(inspirationImageDir(), ec);
  if (ec) return;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return;
  // Both paths are absolute and cleaned before the comparison. With the directory /d/img, the path
  // /d/img/../a.png becomes /d/a.png and is left alone; the directory itself does not count as
  // inside either.
  if (!base::IsStrictlyWithin(base::Clean(dir), base::Clean(abs))) return;
  // The error code is not looked at, so a file that is already gone is no problem.
  fs::remove(abs, ec);
}

}  // namespace velmora::inspirations
