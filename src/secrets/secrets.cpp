/*
 * Keeps secrets in one of three places: a map in this process, a JSON file, or the desktop
 * keyring. The free Set, Get and Delete test for memory mode, then file mode, and otherwise fall
 * through to the keyring, whose failures are reworded by keyringError. Non-empty values given to
 * Set or returned by Get also enter a process-wide set, which KnownValues copies out. The map,
 * that set and the file store each have their own mutex.
 */
#include "secrets/secrets.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "appdir/appdir.h"
#include "base/error_extra.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/secret_service.h"

namespace velmora::secrets {

namespace {

// Guards memory(). Get calls remember while holding it, so the order is g_mu before g_known_mu;
// taking them the other way round could deadlock.
std::mutex g_mu;
// std::less<> lets find take a string_view without building a std::string first.
std::map<std::string, std::string, std::less<>>& memory() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

// The keyring takes C strings: a NUL would silently cut the key or the value.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::mutex g_known_mu;
std::set<std::string, std::less<>>& known() {
  static std::set<std::string, std::less<>> s;
  return s;
}

// Values are only ever added: one that was replaced or deleted stays known until the process ends.
// An empty value is skipped because it would match at every position of a searched text.
void remember(std::string_view value) {
  if (value.empty()) return;
  std::lock_guard<std::mutex> lock(g_known_mu);
  if (known().find(value) == known().end()) known().emplace(value);
}

// The match is exact, so "File" selects the keyring just as an unset variable does. The null test
// comes first because a string_view cannot be built from a null pointer.
bool modeIs(std::string_view want) {
  const char* v = std::getenv("VELMORA_SECRETS");
  return v && std::string_view(v) == want;
}

// One instance serves the whole process, so its mutex orders all file access made through here.
// The path is fixed at the first call; a later change of the data root is not picked up.
FileStore& fileStore() {
  static FileStore f(std::filesystem::path(appdir::Root()) / std::string(kFileName));
  return f;
}

// The keyring's own failure, told so that a user without one knows what to do; libsecret's
// text stays as the detail.
base::Error keyringError(const base::Error& e) {
  if (e.code() != platform::kNoKeyringCode) return e;
  base::Error out(
      "本机没有可用的系统密钥环（Secret Service 未运行，常见于服务器、容器或 SSH 会话）。"
      "请在桌面会话中启动工作台，或设置环境变量 VELMORA_SECRETS=file 后重新启动，"
      "密钥将保存在数据目录的 secrets.json 中（仅当前用户可读写）",
      base::ErrorKind::kUnavailable, std::string(kKeyringUnavailableCode));
  return base::WithExtra(std::move(out), base::Json{{"detail", e.message()}});
}

// The file's entries; a missing file holds none. A file that is not a JSON object of texts is
// an error rather than an empty store, so that a write never replaces keys it could not read.
base::Result<std::map<std::string, std::string, std::less<>>> readEntries(const std::filesystem::path& path) {
  std::map<std::string, std::string, std::less<>> out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  auto text = base::ReadFileLimited(path, 4 << 20);
  if (!text) return base::Fail(base::Error("读取密钥文件失败：" + path.string(), base::ErrorKind::kIO));
  // Empty text is not valid JSON, so without this test a zero-length file would be reported as
  // having a bad format.
  if (text->empty()) return out;
  auto v = base::ParseJSON(*text);
  if (!v || !v->is_object()) {
    return base::Fail(base::Error("密钥文件格式无效：" + path.string(), base::ErrorKind::kIO));
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_string()) out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

// The whole file written anew: 0600, through write–fsync–rename.
base::Status writeEntries(const std::filesystem::path& path, const std::map<std::string, std::string, std::less<>>& entries) {
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : entries) obj[k] = v;
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  if (auto st = base::WriteFileAtomic(path, base::Marshal(obj), opts); !st) {
    return base::Fail(base::Error::Prefix("保存密钥文件失败：", st.error()));
  }
  return {};
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error e("secret not found", base::ErrorKind::kNotFound);
  return e;
}

// Tests the kind, not identity with ErrNotFound, so any error of kind kNotFound passes.
bool IsNotFound(const base::Error& e) { return e.Is(base::ErrorKind::kNotFound); }

bool MemoryMode() { return modeIs("memory"); }
bool FileMode() { return modeIs("file"); }

// Returns a copy made under the lock, so the caller can walk it while other threads add values.
std::vector<std::string> KnownValues() {
  std::lock_guard<std::mutex> lock(g_known_mu);
  return {known().begin(), known().end()};
}

// Read, change and write happen under one lock; otherwise two concurrent calls could start from
// the same old entries and the later write would lose the earlier key. A failed read returns at
// VTRY, before the file is touched.
base::Status FileStore::Set(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto entries = VTRY(readEntries(path_));
  entries[std::string(key)] = std::string(value);
  return writeEntries(path_, entries);
}

base::Result<std::string> FileStore::Get(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto entries = VTRY(readEntries(path_));
  auto it = entries.find(key);
  if (it == entries.end()) return base::Fail(ErrNotFound());
  return it->second;
}

base::Status FileStore::Delete(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto entries = VTRY(readEntries(path_));
  auto it = entries.find(key);
  // An absent key succeeds without rewriting the file.
  if (it == entries.end()) return {};
  entries.erase(it);
  return writeEntries(path_, entries);
}

base::Status Set(std::string_view key, std::string_view value) {
  // Comes before any store is tried, so a value whose saving fails is known too.
  remember(value);
  if (MemoryMode()) {
    std::lock_guard<std::mutex> lock(g_mu);
    memory()[std::string(key)] = std::string(value);
    return {};
  }
  if (FileMode()) return fileStore().Set(key, value);
  // These limits bind the keyring only: a value of 2560 bytes passes and one of 2561 fails, while
  // the memory and file branches have already returned.
  if (value.size() > kMaxValueBytes || kService.size() >= 512) {
    return base::Fail(base::InvalidArgument("data passed to Set was too big"));
  }
  if (hasNul(key) || hasNul(value)) return base::Fail(base::InvalidArgument("secret contains a NUL byte"));
  if (auto st = platform::SecretServiceStore(kService, key, value); !st) return base::Fail(keyringError(st.error()));
  return {};
}

base::Result<std::string> Get(std::string_view key) {
  if (MemoryMode()) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = memory().find(key);
    if (it == memory().end()) return base::Fail(ErrNotFound());
    remember(it->second);
    return it->second;
  }
  if (FileMode()) {
    auto v = fileStore().Get(key);
    // The file may hold values saved by an earlier run, which this process has not yet seen.
    if (v) remember(*v);
    return v;
  }
  // Set refuses such a key for the keyring, so nothing can be stored under it. Looking it up would
  // find the entry of the shortened key instead; Delete returns early for the same reason.
  if (hasNul(key)) return base::Fail(ErrNotFound());
  auto r = platform::SecretServiceLookup(kService, key);
  if (!r) return base::Fail(keyringError(r.error()));
  // Two layers: a failed r is a keyring failure, while a good r holding nothing means there is no
  // such entry.
  if (!*r) return base::Fail(ErrNotFound());
  // Must precede the move below, which may leave the string empty.
  remember(**r);
  return std::move(**r);
}

base::Status Delete(std::string_view key) {
  if (MemoryMode()) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (auto it = memory().find(key); it != memory().end()) memory().erase(it);
    return {};
  }
  if (FileMode()) return fileStore().Delete(key);
  if (hasNul(key)) return {};
  auto r = platform::SecretServiceClear(kService, key);
  if (!r) return base::Fail(keyringError(r.error()));
  return {};
}

}  // namespace velmora::secrets
