// Guarded extraction of downloaded or uploaded archives (zip, tar, tar.gz) into a folder.
//
// Refuses whatever could escape the destination or exhaust the disk: absolute names, ".."
// segments, names with control bytes, link entries (never created), folders reached through
// links already inside the destination, too many files, too large files and too many bytes in
// all. Limits count decompressed bytes and fail; nothing is ever silently cut short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::ziputil {

// libarchive turns entry names into the current locale's encoding; under the "C" locale a name
// flagged as UTF-8 (as zip tools and our own writer mark them) cannot be turned and comes back
// empty. Holding one of these makes the calling thread read names as UTF-8 until it goes.
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  void* locale_ = nullptr;
  void* previous_ = nullptr;
};

inline constexpr int kDefaultMaxFiles = 5000;
inline constexpr int64_t kDefaultMaxFileBytes = 32ll << 20;    // 32 MiB
inline constexpr int64_t kDefaultMaxTotalBytes = 128ll << 20;  // 128 MiB

// Zero or negative limits take the defaults above.
struct ExtractOptions {
  // Only entries whose cleaned name begins with this text are extracted, without it
  // (backslashes count as "/"; compared exactly).
  std::string Prefix;
  int MaxFiles = 0;
  int64_t MaxFileBytes = 0;
  int64_t MaxTotalBytes = 0;
  bool SkipMacOSMeta = false;  // skip "__MACOSX/" folders
  bool RejectUnsafe = false;   // fail on an unsafe name instead of skipping the entry
  // Turns each relative name ("/" separators; dir: a folder entry) into the name to write;
  // empty, absolute or ".." results skip the entry. Called in archive order.
  std::function<std::string(const std::string& name, bool dir)> MapName;
};

// The next piece of a streamed archive: empty at its end; an error when the stream broke off.
// The bytes stay valid until the next call.
using PullFunc = std::function<base::Result<std::string_view>()>;

// Where the archive's bytes come from. A memory source does not copy: keep the bytes alive
// for the call. A stream is read once, front to back (no zip directory at the end is used).
class Source {
 public:
  static Source File(std::filesystem::path path);
  static Source Memory(std::string_view bytes);
  static Source Stream(PullFunc next);

  const std::filesystem::path& path() const { return path_; }
  std::string_view bytes() const { return bytes_; }
  bool is_file() const { return is_file_; }
  const PullFunc& stream() const { return next_; }

 private:
  Source() = default;
  std::filesystem::path path_;
  std::string_view bytes_;
  bool is_file_ = false;
  PullFunc next_;
};

// Payload of the errors that come from reading the archive itself (corrupt, truncated, broken
// off), as opposed to limits, unsafe names and writing: callers word those differently.
struct ReadFailure {};

// Counts reached and the outcome. On failure the files already written stay (the caller
// removes the folder); only the file being written when it failed is removed.
struct ExtractResult {
  int files = 0;
  int64_t bytes = 0;
  base::Status status;
  bool ok() const { return status.has_value(); }
};

// Writes the regular files and folders of the archive, in archive order, below dest. A file whose
// header already states more than a limit allows is refused before any of it is written.
// Error messages: "ZIP 包含不安全路径，已拒绝安装", "ZIP 包含越界路径，已拒绝安装",
// "ZIP 文件数量超过上限（N）", "ZIP 解压路径存在符号链接越界", "ZIP 内单文件超过体积限制",
// "ZIP 解压总体积超过安全上限"; read and write failures as they come.
ExtractResult ExtractFiles(const Source& archive, const std::filesystem::path& dest, const ExtractOptions& opt = {});

// ExtractFiles over bytes that are pushed as they arrive (a download's body), on a thread of its
// own, so the archive is never held whole in memory or on disk. Push waits while a few MiB are
// still queued, which paces the sender to the unpacking.
class PushExtractor {
 public:
  PushExtractor(std::filesystem::path dest, ExtractOptions opt);
  ~PushExtractor();  // as Finish(false) when not finished
  PushExtractor(const PushExtractor&) = delete;
  PushExtractor& operator=(const PushExtractor&) = delete;

  // Hands over the next bytes. False once the extraction has failed (stop sending); bytes after
  // the archive's end are dropped.
  bool Push(std::string_view bytes);
  // No more bytes: the stream ended (complete) or broke off (an archive not yet at its end then
  // fails). Waits for the extraction and gives its outcome.
  ExtractResult Finish(bool complete);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A regular file or folder of an archive: its cleaned "/"-separated name (no "./", no trailing
// "/") and the size its header states (-1 when unknown).
struct Entry {
  std::string Name;
  int64_t Size = -1;
  bool Dir = false;
  bool Unsafe = false;  // only with keepUnsafe: a name that would leave the folder (Name as stored)
};

// The archive's regular files and folders in archive order. Links, devices and unsafe names are
// left out (with keepUnsafe, unsafe names are listed marked Unsafe, so a caller can refuse the
// archive where it meets one); more than maxEntries entries (0: kDefaultMaxFiles) fail with
// "ZIP 文件数量超过上限（N）".
base::Result<std::vector<Entry>> ListEntries(const Source& archive, int maxEntries = 0, bool keepUnsafe = false);

// The bytes of one regular file, named as ListEntries names it. More than maxBytes decompressed
// (0: kDefaultMaxFileBytes) fails with "ZIP 内单文件超过体积限制"; a missing entry is kNotFound.
base::Result<std::string> ReadEntry(const Source& archive, std::string_view name, int64_t maxBytes = 0);

// A "/"-separated name with a segment that is exactly "..".
bool hasParentSegment(std::string_view name);

}  // namespace velmora::ziputil
