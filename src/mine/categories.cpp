// Asset categories: four built-ins, then the user's own ("asset_category" documents).
#include <algorithm>
#include <cctype>
#include <set>

#include "base/ids.h"
#include "base/strings.h"
#include "mine/codes.h"
#include "mine/mine.h"
#include "resources/resources.h"

namespace velmora::mine {

// The pointer argument is never read; it only picks the overload for this type. The table is built
// on the first call and shared afterwards.
const base::FieldTable<CategoryInput>& JsonTable(const CategoryInput*) {
  static const base::FieldTable<CategoryInput> t("mine.CategoryInput", {
      base::Field("key", &CategoryInput::key),
      base::Field("label", &CategoryInput::label),
  });
  return t;
}

const base::FieldTable<AssetCategory>& JsonTable(const AssetCategory*) {
  static const base::FieldTable<AssetCategory> t("mine.AssetCategory", {
      base::Field("key", &AssetCategory::key),
      base::Field("label", &AssetCategory::label),
      base::Field("builtin", &AssetCategory::builtin),
  });
  return t;
}

// The keys here are reserved: SaveCategory and DeleteCategory refuse them, and a stored document
// that claims one is left out of the lists. The key "other" must stay, because DeleteCategory
// moves orphaned assets to it.
const std::vector<AssetCategory>& BuiltinCategories() {
  static const std::vector<AssetCategory> b{
      {"character", "角色", true}, {"prop", "道具", true}, {"scene", "场景", true}, {"other", "其他", true}};
  return b;
}

namespace {

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

bool isBuiltinKey(std::string_view k) {
  for (const auto& c : BuiltinCategories()) {
    if (c.key == k) return true;
  }
  return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "角色" gives 2 although it
// takes six bytes.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Json toJson(const std::vector<AssetCategory>& v) {
  Json a = Json::array();
  for (const auto& c : v) a.push_back(base::EncodeJSON(c));
  return a;
}

}  // namespace

// Returns the full list (built-ins first) and the custom part alone. When the store cannot be
// read, the result is the built-ins and an empty custom list, not an error.
std::pair<std::vector<AssetCategory>, std::vector<AssetCategory>> Manager::categories() {
  std::vector<AssetCategory> all = BuiltinCategories(), custom;
  auto docs = env_.db->ListDocs("asset_category", false);
  if (!docs) return {all, custom};
  std::vector<store::Doc> ds = *docs;
  // Oldest update first, with the ID breaking ties so that the order is stable. The order also
  // settles duplicates: of two documents with the same key, the one sorted first is kept.
  std::sort(ds.begin(), ds.end(), [](const store::Doc& a, const store::Doc& b) {
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt < b.UpdatedAt : a.ID < b.ID;
  });
  std::set<std::string> seen;
  for (const auto& c : all) seen.insert(c.key);
  for (const auto& d : ds) {
    AssetCategory c;
    auto j = base::ParseJSON(d.Data);
    // A record that does not parse or decode is rebuilt from the document's own ID and name, so
    // damaged data does not make the category vanish.
    if (!j || !base::DecodeJSON(*j, c)) c = AssetCategory{d.ID, d.Name, false};
    c.key = base::FirstNonBlankTrimmed({c.key, d.ID});
    c.label = base::FirstNonBlankTrimmed({c.label, d.Name});
    // The stored flag is overridden, so a document cannot present itself as a built-in.
    c.builtin = false;
    // The insert comes last on purpose: an entry skipped for a blank key or label does not reserve
    // its key against a later valid one.
    if (c.key.empty() || c.label.empty() || !seen.insert(c.key).second) continue;
    all.push_back(c);
    custom.push_back(c);
  }
  return {all, custom};
}

Json Manager::ListCategories() {
  auto [all, custom] = categories();
  return Json{{"items", toJson(all)}, {"custom", toJson(custom)}};
}

// Creates or replaces, depending on whether the cleaned key already has a document, and answers
// with the refreshed lists plus the saved category.
base::Result<Json> Manager::SaveCategory(const CategoryInput& in) {
  std::string label(base::TrimSpace(in.label));
  if (label.empty()) return base::Fail(bad("分类名称不能为空"));
  if (codePoints(label) > 24) return base::Fail(bad("分类名称最多 24 个字符"));
  std::string key(base::TrimSpace(in.key));
  if (isBuiltinKey(key)) return base::Fail(bad("内置分类不可修改"));
  // Built-in labels are compared too. The entry with the same key is passed over, so a category
  // can be saved again under its own label.
  for (const auto& c : categories().first) {
    if (c.key != key && base::EqualFold(base::TrimSpace(c.label), label)) {
      return base::Fail(bad("已存在同名分类：" + label));
    }
  }
  std::string clean;
  for (char ch : key) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-') clean += ch;
  }
  // A new category arrives without a key and gets a generated one. The built-in test is repeated
  // because stripping can produce a reserved key: "pr op" passes the first test but becomes
  // "prop".
  if (clean.empty() || isBuiltinKey(clean)) clean = "cat_" + base::NewUUID().substr(0, 8);
  AssetCategory cat{clean, label, false};
  store::Doc doc;
  doc.Kind = "asset_category";
  doc.ID = clean;
  doc.Name = label;
  doc.Data = base::EncodeJSON(cat).dump();
  doc.Dirty = true;
  // The remote ID must survive an edit, since DeleteCategory relies on it to choose between a
  // tombstone and removing the row.
  if (auto prev = env_.db->GetDoc("asset_category", clean)) doc.RemoteID = prev->RemoteID;
  VTRY(env_.db->PutDoc(doc));
  kick(SyncKind::kCategories);
  Json out = ListCategories();
  out["category"] = base::EncodeJSON(cat);
  return out;
}

base::Result<Json> Manager::DeleteCategory(const std::string& rawKey) {
  std::string key(base::TrimSpace(rawKey));
  if (key.empty()) return base::Fail(bad("缺少分类标识"));
  if (isBuiltinKey(key)) return base::Fail(bad("内置分类不可删除"));
  auto d = env_.db->GetDoc("asset_category", key);
  // Without a remote ID there is nothing to tell the web service, so the row goes at once;
  // otherwise it stays as a dirty tombstone.
  if (!d || d->RemoteID.empty()) {
    (void)env_.db->DeleteDocHard("asset_category", key);  // failures are not reported
  } else {
    d->Dirty = true;
    d->Deleted = true;
    (void)env_.db->PutDoc(*d);
  }
  // Assets filed under the key move to "other" even when the category had no document. Only their
  // "kind" changes, so the asset IDs and codes stay as they were, and the count covers successful
  // writes only.
  int64_t migrated = 0;
  if (auto assets = env_.db->ListDocs("asset", false)) {
    for (auto a : *assets) {
      auto j = base::ParseJSON(a.Data);
      if (!j || !j->is_object()) continue;
      auto k = j->find("kind");
      if (k == j->end() || !k->is_string() || k->get<std::string>() != key) continue;
      (*j)["kind"] = "other";
      a.Data = j->dump();
      a.Dirty = true;
      if (env_.db->PutDoc(a)) ++migrated;
    }
  }
  kick(SyncKind::kCategories);
  Json out = ListCategories();
  out["ok"] = true;
  out["migrated"] = migrated;
  return out;
}

}  // namespace velmora::mine
