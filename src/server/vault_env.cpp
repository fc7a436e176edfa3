/*
 * Builds the set of callbacks through which the vault reaches the settings, note metadata, picture
 * folders and file manager. Settings are fetched on each call, while the store pointer is taken
 * once, when the callbacks are made. The picture and open callbacks go through the server itself,
 * which must outlive the result.
 */
#include "server/vault_env.h"

#include "base/log.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "settings/settings.h"
#include "store/store.h"

namespace velmora::server {

namespace {
constexpr const char* kMetaKind = "article_meta";
}

vault::VaultEnv vaultEnv(Server& s) {
  vault::VaultEnv env;
  env.config = [] {
    settings::Settings cur = settings::Get();
    return vault::VaultConfig{cur.articleVaultDir, cur.articleVaultDirs, cur.worksDir};
  };
  env.updateConfig = [](const std::function<void(vault::VaultConfig&)>& fn) -> base::Status {
    auto r = settings::Update([&](settings::Settings& cur) -> base::Status {
      vault::VaultConfig c{cur.articleVaultDir, cur.articleVaultDirs, cur.worksDir};
      fn(c);
      // Only the active folder and the folder list are copied back, so a change fn makes to
      // worksDir is dropped.
      cur.articleVaultDir = c.activeDir;
      cur.articleVaultDirs = c.dirs;
      return {};
    });
    if (!r) return base::Fail(r.error());
    return {};
  };
  // Without a store the three metadata callbacks stay unset.
  if (auto db = s.DB) {
    env.getMeta = [db](const std::string& id) -> std::optional<std::string> {
      auto d = db->GetDoc(kMetaKind, id);
      // A failed lookup and a soft-deleted document both read as no metadata.
      if (!d || d->Deleted) return std::nullopt;
      return d->Data;
    };
    env.putMeta = [db](const std::string& id, const std::string& name, const std::string& data) {
      store::Doc d;
      d.Kind = kMetaKind;
      d.ID = id;
      d.Name = name;
      d.Data = data;
      // The note is already written; a failed metadata write never fails the request.
      if (auto st = db->PutDoc(d); !st) base::Logf("保存文章元数据失败：{}", st.error().message());
    };
    env.deleteMeta = [db](const std::string& id) { (void)db->DeleteDocHard(kMetaKind, id); };
  }
  Server* sp = &s;
  env.imageRoots = [sp] { return localAllowedRoots(*sp); };
  env.openPath = [sp](const std::string& path) { return sp->host()->OpenPath(path); };
  return env;
}

}  // namespace velmora::server
