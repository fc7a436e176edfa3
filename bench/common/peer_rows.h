// The bare peer of the inspiration library's memory figures: every stored row as plain strings,
// and the list answer written once from them.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace velmora::bench {

struct PeerRow {
  std::string id, name, data, updatedAt;
};

// The live inspiration rows of an open database, newest first.
inline std::vector<PeerRow> ReadPeerRows(sqlite3* db) {
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, name, data, updated_at FROM docs WHERE kind = 'inspiration' AND deleted = 0 "
                     "ORDER BY updated_at DESC",
                     -1, &sel, nullptr);
  auto text = [&](int col) {
    const unsigned char* p = sqlite3_column_text(sel, col);
    return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(sel, col))) : std::string();
  };
  std::vector<PeerRow> rows;
  while (sqlite3_step(sel) == SQLITE_ROW) rows.push_back({text(0), text(1), text(2), text(3)});
  sqlite3_finalize(sel);
  return rows;
}

// The list answer the workbench gives for these rows.
inline std::string PeerListAnswer(const std::vector<PeerRow>& rows) {
  std::string out = "{\"ok\":true,\"items\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"id\":");
    base::AppendJSONString(out, rows[i].id);
    out.append(",\"data\":");
    out.append(rows[i].data);
    out.append(",\"updatedAt\":");
    base::AppendJSONString(out, rows[i].updatedAt);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace velmora::bench
