// The last step of every plugin install: an archive (zip or gzip-compressed tar) is unpacked into
// a fresh hidden folder .install-* inside the plugins folder, with caps on size and count; a
// wrapping top folder and an optional subfolder are taken off the names on the way; the result is
// read as a community plugin (which gives its id) and swapped in as <plugins>/<id>, the previous
// copy kept as the hidden .<id>.old until the new folder stands.
//
// The workbench's own bookkeeping files (.link, .install.json, .source, .trust) are removed from
// whatever an archive or clone ships before the commit, so a package can neither point its folder
// elsewhere, choose its own update origin nor mark itself trusted. The trust record of the copy
// it replaces is kept, and holds only while origin and files are the same (trust.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/community.h"

namespace velmora::ziputil {
class PushExtractor;
}

namespace velmora::plugins {

// The workbench's own files in a plugin folder. Neither these nor their ".bak" backups are
// taken from what a package ships.
inline constexpr const char* kBookkeepingFiles[] = {".link", ".install.json", ".source", ".trust"};
// Whether a path relative to a plugin folder names one of those files or the backup its write
// leaves ("<name>.bak"), or lies below such a name. The trust digest leaves these files out, so
// nothing under such a name is ever served or run.
bool IsBookkeepingPath(std::string_view rel);

// Limits of archives from downloads.
inline constexpr int kMaxZipFiles = 5000;
inline constexpr int64_t kMaxEntryBytes = int64_t(256) << 20;
inline constexpr int64_t kMaxArchiveTotalBytes = int64_t(2) << 30;

// Trimmed, backslashes as "/", every ".." resolved below the root, no "/" at either end; "" for ".".
std::string CleanRelSubdir(std::string_view text);
// "top/" when every name begins with the first name's first folder; "" otherwise.
std::string DetectZipSingleTopPrefix(const std::vector<std::string>& names);

// A fresh hidden working folder name inside the plugins folder ("<prefix><random>").
std::string TempPath(const std::string& pluginsDir, std::string_view prefix);
// The prefixes of the working files and folders that installs and updates make there.
inline constexpr std::string_view kStagingPrefixes[] = {".install-", ".git-install-", ".download-"};
// Whether name is one of them: a prefix and 16 lower-case hex digits.
bool IsStagingName(std::string_view name);
// Removes the working files and folders directly in pluginsDir (what a killed install or update
// left; call only when no install can be running). Links are removed, never followed. Returns
// how many went.
int RemoveStaging(const std::string& pluginsDir);

// Unpacks the zip file (top folder, then subdir, taken off the names) and commits it.
base::Result<Community> UnpackZipFile(const std::string& pluginsDir, const std::string& zipPath,
                                      const std::string& subdir, const std::string& source,
                                      const std::string& marketName = {});
// A gzip-compressed tar unpacked while its bytes arrive (a download's body) into a fresh hidden
// folder, then committed. The first entry's top folder is taken off every name that begins with
// it (npm's package/, a code host's repo-ref/); links are skipped. Limits: 256 MiB per file and
// 2 GiB in all, refused as soon as a header states more. Whatever way it ends short of the commit,
// the unpack folder is removed.
class TarGzStreamInstall {
 public:
  TarGzStreamInstall(std::string pluginsDir, const std::string& subdir, std::string source, std::string marketName = {});
  ~TarGzStreamInstall();
  TarGzStreamInstall(const TarGzStreamInstall&) = delete;
  TarGzStreamInstall& operator=(const TarGzStreamInstall&) = delete;

  // The next bytes of the archive. False once the install has failed: stop sending.
  bool Feed(std::string_view piece);
  // True after Feed said false: the failure is the install's own, and Finish tells it.
  bool refused() const { return refused_; }
  // The stream ended (complete) or broke off. Waits for the unpacking and commits it.
  base::Result<Community> Finish(bool complete);

 private:
  std::string pluginsDir_, source_, marketName_;
  std::string folder_;  // the .install-* folder; removed when still there at the end
  std::string head_;    // the first bytes, until the gzip signature is checked
  std::optional<base::Error> failed_;
  bool refused_ = false;
  std::unique_ptr<ziputil::PushExtractor> extractor_;
};

// The same for a gzip-compressed tar file.
base::Result<Community> UnpackTarGzFile(const std::string& pluginsDir, const std::string& path,
                                        const std::string& subdir, const std::string& source,
                                        const std::string& marketName = {});
// Validates folder as a plugin and swaps it in as <plugins>/<id>; writes .source. With a market
// item's name, a package whose id and package name both differ from it is refused before it
// replaces anything (an item must not take over another plugin's folder).
base::Result<Community> CommitUnpackedDir(const std::string& pluginsDir, const std::string& folder,
                                          const std::string& source, const std::string& marketName = {});
// Removes the bookkeeping files at the top of folder and every symbolic link below it.
void ScrubUnpacked(const std::string& folder);

}  // namespace velmora::plugins
