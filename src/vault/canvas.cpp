/*
 * Reads, writes and deletes canvas boards as JSON files of the active vault. Each call finds the
 * root, resolves the board path and only then touches the disk. Reading and writing both pass the
 * data through withLists, so a board always has "nodes" and "edges", and CanvasText sorts the keys
 * so that equal boards give equal bytes.
 */
#include "vault/canvas.h"

#include <filesystem>
#include <map>

#include "base/json.h"
#include "vault/paths.h"
#include "vault/write.h"

namespace velmora::vault {

namespace fs = std::filesystem;

namespace {

// 64 MiB, handed to ReadVaultFile as its limit.
constexpr size_t kMaxBoardBytes = 64u << 20;

// Anything but an object, null included, becomes an empty board. Keys already there are kept as
// they are, whatever their type.
base::Json withLists(base::Json data) {
  if (!data.is_object()) data = base::Json::object();
  if (!data.contains("nodes")) data["nodes"] = base::Json::array();
  if (!data.contains("edges")) data["edges"] = base::Json::array();
  return data;
}

// Objects rebuilt with their keys in byte order (the ordered JSON keeps insertion order).
base::Json sorted(const base::Json& v) {
  if (v.is_object()) {
    std::map<std::string, const base::Json*> keys;
    // The map points into v instead of copying its values, and its order is by byte: "B" comes
    // before "a".
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    base::Json out = base::Json::object();
    for (auto& [k, val] : keys) out[k] = sorted(*val);
    return out;
  }
  // Array elements keep their order; only the objects inside them are sorted.
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& x : v) out.push_back(sorted(x));
    return out;
  }
  return v;
}

}  // namespace

std::string CanvasText(const base::Json& data) { return base::MarshalIndent(sorted(data), "  ") + "\n"; }

base::Result<base::Json> ReadCanvas(const VaultEnv& env, const std::string& path, const std::string& note) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveCanvas(root, path, note, true));
  std::error_code ec;
  // A board that is not on disk yet is no error: the caller gets an empty one with exists false.
  // symlink_status looks at the entry itself, so a dangling link goes on to the read.
  if (!fs::exists(fs::symlink_status(r.abs, ec)))
    return base::Json{{"path", r.rel}, {"exists", false}, {"data", withLists(nullptr)}};
  auto raw = ReadVaultFile(r.abs, kMaxBoardBytes);
  if (!raw) return base::Fail(base::Error::Prefix("读取白板失败: ", raw.error()));
  auto parsed = base::ParseJSON(*raw);
  // Text that does not parse to an object is answered as an empty board, still with exists true.
  base::Json data = parsed && parsed->is_object() ? withLists(*parsed) : withLists(nullptr);
  return base::Json{{"path", r.rel}, {"exists", true}, {"data", data}};
}

base::Result<base::Json> WriteCanvas(const VaultEnv& env, const std::string& path, const std::string& note,
                                     const base::Json& data) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveCanvas(root, path, note, true));
  if (auto st = WriteVaultFile(root, r.abs, CanvasText(withLists(data.is_null() ? base::Json::object() : data))); !st)
    return base::Fail(base::Error::Prefix("保存白板失败: ", st.error()));
  return base::Json{{"ok", true}, {"path", r.rel}};
}

base::Result<base::Json> DeleteCanvas(const VaultEnv& env, const std::string& path) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveCanvas(root, path, "", false));
  std::error_code ec;
  // remove() sets no error for a missing file, so deleting an absent board also answers ok.
  fs::remove(r.abs, ec);
  if (ec) return base::Fail(base::Error("删除白板失败: " + ec.message()));
  return base::Json{{"ok", true}, {"path", r.rel}};
}

}  // namespace velmora::vault
