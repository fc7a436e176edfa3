// Builds zip and .tar.gz archives in memory for tests (names as given, so unsafe names can be
// written too).
#pragma once

#include <cstdint>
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

struct TarEntry {
  std::string name;
  std::string data;
  bool dir = false;
  bool symlink = false;  // data is the link target
  int64_t declaredSize = -1;  // header size when the data is left short (oversize tests)
};

// How the tar headers are written: pax where needed (libarchive's default), or GNU tar's own
// ././@LongLink entries for long names.
enum class TarFormat { kPax, kGnu };

// A .tar.gz with the entries in order.
std::string MakeTarGz(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::kPax);

}  // namespace velmora::testing
