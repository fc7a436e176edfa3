// Folder helpers used when the works folder setting changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::works {

// The absolute, cleaned form of a folder the user typed ("~" is the home folder); a relative
// path, control bytes (NUL among them), invalid UTF-8 and a path the system cannot take (a name
// longer than NAME_MAX bytes, the whole longer than PATH_MAX) are refused.
base::Result<std::string> resolveDirPath(std::string_view path);
// Creates the folder when missing, only where checkWorksDirAllowed allows it (mode 0700 for
// each folder made; an existing folder's mode is left alone), and checks that a file can be
// written in it. The folders it made are in created (outermost first); when it fails it has
// removed them again.
base::Status ensureDirWritable(const std::string& dir, std::vector<std::string>* created = nullptr);
// Removes the folders ensureDirWritable made, innermost first, as far as they are still empty.
void removeCreatedDirs(const std::vector<std::string>& created);
// Refuses (invalid argument, code system_dir) a works folder that is a system folder, compared
// as written and with its links resolved: "/", the home folder itself and what holds it, the
// data root itself and what holds it, /home, /mnt, /media, /srv and /tmp themselves, the system
// trees (/bin, /boot, /dev, /etc, /lib*, /opt, /proc, /run, /sbin, /snap, /sys, /usr, /var, /root)
// and what lies in them, and the hidden folders of the home folder (~/.ssh, ~/.config/x). The
// home folder's own contents stay allowed wherever it lies (/root as the superuser's home), as
// does what lies in the data root (the default works folder). Refused too: a folder another user
// owns or anyone may write, and one below a folder where anyone may rename entries (no sticky
// bit). dir is absolute and cleaned.
base::Status checkWorksDirAllowed(const std::string& dir);
// The same with the home folder and the data root given (tests; "" or "/" for none).
base::Status checkWorksDirAllowedFor(const std::string& dir, const std::string& home, const std::string& dataRoot);
// list with dir added as a former works folder, unless it is blank, already listed or a folder
// that checkWorksDirAllowed refuses (a listed folder stays readable as a served root).
std::vector<std::string> addLegacyWorksDir(const std::vector<std::string>& list, const std::string& dir);
bool sameCleanPath(std::string_view a, std::string_view b);
struct DirUsage {
  int64_t files = 0;
  int64_t dirs = 0;
  int64_t bytes = 0;
  bool hasContent = false;
};
DirUsage scanDirUsage(const std::string& dir);
std::vector<std::string> removeDirFromList(const std::vector<std::string>& list, std::string_view dir);

}  // namespace velmora::works
