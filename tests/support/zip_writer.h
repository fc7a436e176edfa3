// Builds zip archives in memory for tests (names as given, so unsafe names can be written too).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;  // data is the link target
};

std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace velmora::testing
