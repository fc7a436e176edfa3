// The clipper browser extension's install folder: the extension's files (carried inside the
// executable) written to <data root>/extensions/velmora-clipper, with defaults.json beside them,
// which pre-pairs the extension with this workbench (local address and pairing token).
//
// Writes are cheap to repeat: a file that already holds the same bytes is left alone, so
// defaults.json keeps its pairedAt until the pairing values change. Several callers may install
// at once (start-up, list and settings reads); every file goes through a temporary with a
// unique name and a rename, so the folder always ends with complete files.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/embedfs.h"
#include "base/error.h"
#include "base/json_codec.h"

namespace velmora::inspirations {

inline constexpr const char* kClipperFolder = "velmora-clipper";
inline constexpr const char* kDefaultClipClientURL = "http://127.0.0.1:18520";

// The file defaults.json (keys in this order; siteBase and pairedAt left out when empty).
struct ClipperDefaults {
  std::string clientUrl;
  std::string clipToken;
  std::string siteBase;
  std::string pairedAt;  // RFC 3339 UTC (seconds) of the write that produced the current contents
};
const base::FieldTable<ClipperDefaults>& JsonTable(const ClipperDefaults*);

// Writes data to path through a uniquely named temporary in the same folder and a rename; when
// the rename fails, the temporary is removed and the data written in place. The file gets mode.
base::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes defaults.json into dir unless it already holds the same clientUrl, clipToken and
// siteBase with a pairedAt. Values are trimmed and stripped of trailing slashes; an empty
// clientUrl becomes kDefaultClipClientURL, an empty siteBase defaultSiteBase; an empty pairedAt
// the current time.
base::Status WriteClipperDefaults(const std::string& dir, ClipperDefaults d, const std::string& defaultSiteBase);

// Writes every file of tree (paths relative to the extension's root) into dir, leaving files
// with the same bytes and files that are not in the tree alone, then WriteClipperDefaults. An
// entry named defaults.json in any letter case is never copied.
base::Status EnsureClipper(const std::string& dir, const base::EmbeddedFS& tree, const ClipperDefaults& d,
                           const std::string& defaultSiteBase);

// Folders where an unpacked copy of the extension may be found when the install fails, in
// order, cleaned, absolute and without duplicates: beside the executable
// (<exe folder>/extensions/velmora-clipper, symlinks resolved) and in the data root. Folders
// under the working directory are never candidates: anyone who can drop files there could
// have the user load their extension.
std::vector<std::string> clipperCandidates(const std::string& exePath, const std::string& dataRoot);
// The first candidate that holds a regular manifest.json, with true; else the folder beside the
// executable (the first candidate without one, or the relative default without any) and false.
std::pair<std::string, bool> resolveClipperExtensionDirFrom(const std::string& exePath, const std::string& dataRoot);

// What installing needs from the rest of the workbench.
struct ClipperEnv {
  base::EmbeddedFS tree;                          // the extension's files
  std::string dataRoot;                           // the folder goes to <dataRoot>/extensions/velmora-clipper
  std::string exePath;                            // for the fallback search ("" = unknown)
  std::string defaultSiteBase;
  std::function<std::string()> clientUrl;         // the local API address
  std::function<std::string()> clipToken;         // created when missing
  std::function<std::string()> siteBase;          // the current setting
};

// Installs or refreshes the folder and says where it is and whether it is usable; on an install
// error the fallback search answers (the error is logged, never returned).
std::pair<std::string, bool> EnsureClipperExtension(const ClipperEnv& env);

}  // namespace velmora::inspirations
