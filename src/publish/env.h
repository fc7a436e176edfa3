// What publishing needs from the rest of the workbench, handed in by the server's wiring.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "publish/share_image.h"
#include "site/client.h"
#include "store/store.h"

namespace velmora::publish {

// The inspiration library's records, as JSON objects of the inspiration document. Until the
// library is wired in, read is empty and every inspiration publish answers "not available".
struct InspirationStore {
  std::function<base::Result<base::Json>(const std::string& id)> read;
  // Saves the record and answers the saved item.
  std::function<base::Result<base::Json>(const base::Json& item)> save;
  // Every stored record, most recently updated first.
  std::function<base::Result<std::vector<base::Json>>()> list;
  // Trimmed, one leading "#" removed, no repeats, at most 12.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> normalizeTags;
  // The first http(s) address in a text.
  std::function<std::string(const std::string&)> firstNetworkURL;
};

struct PublishEnv {
  std::shared_ptr<store::DB> db;
  std::shared_ptr<site::Client> site;  // null: no web service
  // The event hub (type, data); may be empty.
  std::function<void(const std::string& type, const base::Json& data)> emit;
  // The server's response cache (the reconciliation's miss marker).
  std::function<std::optional<std::string>(const std::string& key, base::Duration maxAge)> cacheGet;
  std::function<void(const std::string& key, std::string value)> cacheSet;
  // Which local pictures may be read and uploaded.
  PathGuard allowed;
  InspirationStore inspirations;

  bool LoggedIn() const { return site && site->LoggedIn(); }
  void Emit(const std::string& type, const base::Json& data) const {
    if (emit) emit(type, data);
  }
};

}  // namespace velmora::publish
