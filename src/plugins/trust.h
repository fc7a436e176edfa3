// What the user's yes to running a plugin's code is bound to: where the plugin was installed from
// (its install record's type and source text) and a digest of every file the plugin's folder
// holds. Trust is kept as <plugins>/<id>/.trust with that fingerprint; a plugin whose origin or
// files differ from what was confirmed (another market item under the same id, an update, a
// swapped file) is untrusted again until the user confirms it once more.
//
//     if (TrustHolds(folder)) run(plugin);            // the sidecar, the client script
//     VTRY(RecordTrust(folder));                      // after the user's explicit yes
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::plugins {

// SHA-256 over the sorted relative paths, kinds and contents of every entry under dir (symbolic
// links by their target text, the entries they lead to being hashed where they lie; with
// skipBookkeeping, the workbench's own regular files at the top left out, unpack.h). Files are
// re-read only when their size, times or inode changed since the last digest of dir in this
// process. "" when dir cannot be read or a link leads out of it.
std::string TreeDigest(const std::string& dir, bool skipBookkeeping = true);

// "<sha256 of origin>:<TreeDigest of the plugin's files>" for the plugin folder <plugins>/<id>
// (the files of a linked install are those of the linked folder).
std::string TrustFingerprint(const std::string& folder);

// Whether folder/.trust holds the fingerprint the folder has now.
bool TrustHolds(const std::string& folder);
// Writes folder/.trust with the folder's current fingerprint.
base::Status RecordTrust(const std::string& folder);

}  // namespace velmora::plugins
