// Folder helpers used when the works folder setting changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::works {

// The absolute, cleaned form of a folder the user typed ("~" is the home folder).
base::Result<std::string> resolveDirPath(std::string_view path);
// Creates the folder when missing (mode 0755; an existing folder's mode is left alone) and checks
// that a file can be written in it.
base::Status ensureDirWritable(const std::string& dir);
// Refuses (invalid argument, code system_dir) a works folder that is a system folder: "/", the
// home folder itself, or /etc, /proc, /sys, /dev, /usr, /bin, /sbin, /boot, /lib, /lib64 or a
// folder inside them, also when reached through a symbolic link. dir is absolute and cleaned.
base::Status checkWorksDirAllowed(const std::string& dir);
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
