/*
 * Unpacks, lists and reads zip and tar archives, the latter also gzipped, from a file, from memory
 * or from a stream of pieces. The three readers share openArchive and walk the headers in order;
 * names are turned to forward slashes, checked and cleaned before use. ExtractFiles adds size and
 * count limits and checks where each target really lies on disk. PushExtractor runs that same
 * extraction on its own thread, fed through a bounded queue, while the pushing thread inflates the
 * bytes a second time to verify them. Push calls come first, and Finish then closes the queue,
 * joins the thread and settles the result.
 */
#include "ziputil/ziputil.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace velmora::ziputil {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsafe = "ZIP 包含不安全路径，已拒绝安装";
constexpr const char* kOutside = "ZIP 包含越界路径，已拒绝安装";
constexpr const char* kLink = "ZIP 解压路径存在符号链接越界";
constexpr const char* kFileTooBig = "ZIP 内单文件超过体积限制";
constexpr const char* kTotalTooBig = "ZIP 解压总体积超过安全上限";

// This has to run before any check that splits on "/": "a\..\b" becomes "a/../b", and only then
// does hasParentSegment see the "..".
std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Go's path.Clean for "/"-separated names.
std::string cleanSlash(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  for (const auto& seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the segment before it; with none left it is kept in a relative path and
      // dropped in a rooted one. "a/../../b" gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  out += base::Join(parts, "/");
  // When every segment cancels out, as in "a/..", the result is "." and not an empty string.
  return out.empty() ? "." : out;
}

base::Status makeDirs(const fs::path& dir) {
  if (base::MkdirAll(dir)) return {};
  // If MkdirAll fails with errno at 0, ENOTDIR stands in, so the error does not carry a code that
  // means success.
  return base::Fail(base::ErrnoError("mkdir", dir.string(), errno == 0 ? ENOTDIR : errno).WithKind(base::ErrorKind::kIO));
}

bool within(const fs::path& root, const fs::path& p) { return base::IsWithinOrEqual(root, p); }

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The ReadFailure payload sets errors from reading the archive apart from limit, path and disk
// errors. The message is fetched from the handle, so this must be called while the handle is still
// open.
base::Error archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Error(fmt::format("{}：{}", what, msg ? msg : "未知错误"), base::ErrorKind::kIO).WithPayload(ReadFailure{});
}

// libarchive's read callback: a size of 0 means the end of the data and -1 an error, whose text is
// stored on the handle for archiveError to pick up. The bytes must stay valid until the next call,
// which is why State keeps the piece in current.
la_ssize_t readStream(archive* a, void* self, const void** buf) {
  auto piece = (*static_cast<const PullFunc*>(self))();
  if (!piece) {
    archive_set_error(a, EIO, "%s", piece.error().message().c_str());
    return -1;
  }
  *buf = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// The UTF-8 form is null when the stored name cannot be converted; the name's raw form is then
// used. With neither, the empty result is treated by the callers as an unusable name.
std::string entryName(archive_entry* e) {
  if (const char* n = archive_entry_pathname_utf8(e)) return n;
  if (const char* n = archive_entry_pathname(e)) return n;
  return {};
}

base::Error errnoError(std::string_view op, const fs::path& p, int err) {
  return base::ErrnoError(op, p.string(), err).WithKind(base::ErrorKind::kIO);
}

using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Formats and filters must be enabled before opening, and only these three are, so other kinds of
// archive are refused as unreadable.
base::Result<ArchivePtr> openArchive(const Source& src) {
  ArchivePtr a(archive_read_new());
  if (!a) return base::Fail(base::Error("无法读取压缩包", base::ErrorKind::kIO));
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  int rc = ARCHIVE_OK;
  if (src.stream()) {
    // libarchive keeps the pointer; the Source outlives the reading.
    rc = archive_read_open(a.get(), const_cast<PullFunc*>(&src.stream()), nullptr, readStream, nullptr);
  } else if (src.is_file()) {
    rc = archive_read_open_filename(a.get(), src.path().c_str(), 64 * 1024);
  } else {
    rc = archive_read_open_memory(a.get(), src.bytes().data(), src.bytes().size());
  }
  if (rc != ARCHIVE_OK) return base::Fail(archiveError(a.get(), "无法读取压缩包"));
  return a;
}

// The cleaned name of a listable entry, or nothing for links, devices and unsafe names.
std::optional<std::string> listableName(archive_entry* e, bool* isDir) {
  const mode_t type = archive_entry_filetype(e);
  if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) return std::nullopt;
  *isDir = type == AE_IFDIR;
  if (!*isDir && type != AE_IFREG) return std::nullopt;
  std::string name = slashes(entryName(e));
  // The ".." test looks at the name before cleaning, because cleaning would hide it: "a/../b"
  // cleans to "b".
  if (name.empty() || name.front() == '/' || hasParentSegment(name) || base::HasControlBytes(name)) return std::nullopt;
  std::string cleaned = cleanSlash(name);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return std::nullopt;
  return cleaned;
}

}  // namespace

// libarchive converts entry names through the current locale. uselocale changes it for the calling
// thread only, so each reader creates one of these on its own stack. If C.UTF-8 is not available,
// the thread's locale is left as it was.
Utf8Names::Utf8Names() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (!loc) return;
  locale_ = loc;
  previous_ = uselocale(loc);
}

Utf8Names::~Utf8Names() {
  if (!locale_) return;
  // The previous locale goes back first, since a locale must not be freed while the thread still
  // uses it.
  uselocale(static_cast<locale_t>(previous_));
  freelocale(static_cast<locale_t>(locale_));
}

Source Source::File(fs::path path) {
  Source s;
  s.path_ = std::move(path);
  s.is_file_ = true;
  return s;
}

Source Source::Memory(std::string_view bytes) {
  Source s;
  s.bytes_ = bytes;
  return s;
}

Source Source::Stream(PullFunc next) {
  Source s;
  s.next_ = std::move(next);
  return s;
}

// Whole segments are compared, so names such as "a..b" or "..." do not count.
bool hasParentSegment(std::string_view name) {
  for (const auto& seg : base::Split(name, "/")) {
    if (seg == "..") return true;
  }
  return false;
}

// Stops at the first error. Files finished before it stay on disk and remain counted in the
// result, so a caller that wants all or nothing has to clear the destination itself.
ExtractResult ExtractFiles(const Source& src, const fs::path& destIn, const ExtractOptions& opt) {
  Utf8Names utf8Names;
  ExtractResult res;
  auto fail = [&res](base::Error e) -> ExtractResult& {
    res.status = base::Fail(std::move(e));
    return res;
  };

  const fs::path dest = base::Clean(destIn);
  if (auto st = makeDirs(dest); !st) return fail(st.error());
  std::error_code ec;
  // Where the destination really is; without it the link guard is off.
  std::optional<fs::path> destReal;
  if (fs::path r = fs::canonical(dest, ec); !ec) destReal = r;
  // A folder about to be used must really lie inside the destination, whatever links sit on
  // the way (the part of the path that does not exist yet is taken as it is).
  auto realInside = [&](const fs::path& p) { return !destReal || within(*destReal, base::Resolve(p)); };

  // Zero or a negative number in an option selects the default limit, not "unlimited".
  const int maxFiles = opt.MaxFiles > 0 ? opt.MaxFiles : kDefaultMaxFiles;
  const int64_t maxFile = opt.MaxFileBytes > 0 ? opt.MaxFileBytes : kDefaultMaxFileBytes;
  const int64_t maxTotal = opt.MaxTotalBytes > 0 ? opt.MaxTotalBytes : kDefaultMaxTotalBytes;
  const std::string prefix = slashes(opt.Prefix);

  auto opened = openArchive(src);
  if (!opened) return fail(opened.error());
  std::unique_ptr<archive, ArchiveCloser> a = std::move(*opened);
  int rc = ARCHIVE_OK;

  std::vector<char> buf(64 * 1024);
  for (;;) {
    archive_entry* e = nullptr;
    rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN itself passes, so an entry that libarchive only warns about is still unpacked.
    if (rc < ARCHIVE_WARN) return fail(archiveError(a.get(), "无法读取压缩包"));

    // Links are never created, so they can never point anywhere; devices and pipes neither.
    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) continue;
    const bool isDir = type == AE_IFDIR;
    if (!isDir && type != AE_IFREG) continue;

    std::string name = slashes(entryName(e));
    // Tested before the name checks, so skipped macOS metadata cannot make the whole extraction
    // fail under RejectUnsafe.
    if (opt.SkipMacOSMeta && (name.starts_with("__MACOSX/") || base::Contains(name, "/__MACOSX/"))) continue;

    bool unsafe = name.empty() || name.front() == '/' || hasParentSegment(name) || base::HasControlBytes(name);
    std::string cleaned;
    if (!unsafe) {
      cleaned = cleanSlash(name);
      unsafe = cleaned == "." || cleaned == ".." || cleaned.starts_with("../");
    }
    if (unsafe) {
      if (opt.RejectUnsafe) return fail(base::Error(kUnsafe, base::ErrorKind::kInvalidArgument));
      continue;
    }

    if (!prefix.empty()) {
      // The prefix is matched as plain characters against the cleaned name, which has no trailing
      // slash. With prefix "pack/", the file "pack/a.txt" becomes "a.txt", while the folder entry
      // "pack/" has been cleaned to "pack" and is passed over.
      if (!cleaned.starts_with(prefix)) continue;
      cleaned.erase(0, prefix.size());
    }
    std::string_view rel = cleaned;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    while (rel.starts_with("/")) rel.remove_prefix(1);
    if (rel.empty() || rel == ".") continue;
    if (hasParentSegment(rel)) {
      if (opt.RejectUnsafe) return fail(base::Error(kOutside, base::ErrorKind::kInvalidArgument));
      continue;
    }
    std::string finalName(rel);
    if (opt.MapName) {
      // MapName may rename an entry or drop it by returning an empty string. Its answer goes
      // through the name checks again, and one that fails them is skipped even under RejectUnsafe.
      finalName = opt.MapName(finalName, isDir);
      if (finalName.empty() || finalName.front() == '/' || hasParentSegment(finalName) ||
          base::HasControlBytes(finalName)) {
        continue;
      }
    }

    const fs::path target = base::Clean(dest / finalName);
    // A mapped name of "." would make the target the destination itself; that ends the extraction
    // instead of skipping the entry.
    if (target == dest || !within(dest, target)) {
      return fail(base::Error(kOutside, base::ErrorKind::kInvalidArgument));
    }

    if (isDir) {
      if (!realInside(target)) return fail(base::Error(kLink, base::ErrorKind::kPermission));
      if (auto st = makeDirs(target); !st) return fail(st.error());
      continue;
    }

    // Only regular files count, and the test comes before writing: with a limit of 2, two files
    // are unpacked and the third fails.
    if (res.files >= maxFiles) {
      return fail(base::Error(fmt::format("ZIP 文件数量超过上限（{}）", maxFiles), base::ErrorKind::kInvalidArgument));
    }
    // A stated size over a limit fails before anything is written (a stream is not read on).
    if (archive_entry_size_is_set(e)) {
      const int64_t stated = archive_entry_size(e);
      // Comparing with the room left avoids adding to a stated size that may be huge, which could
      // overflow. With a total of 100 and 90 already written, a stated 20 exceeds the remaining
      // 10.
      if (stated > maxTotal - res.bytes) return fail(base::Error(kTotalTooBig, base::ErrorKind::kInvalidArgument));
      if (stated > maxFile) return fail(base::Error(kFileTooBig, base::ErrorKind::kInvalidArgument));
    }
    const fs::path parent = target.parent_path();
    if (!realInside(parent)) return fail(base::Error(kLink, base::ErrorKind::kPermission));
    if (auto st = makeDirs(parent); !st) return fail(st.error());
    // The check before makeDirs took the missing part of the path as it was written. Now that the
    // folder exists, its real location is resolved and compared once more.
    if (destReal) {
      fs::path pr = fs::canonical(parent, ec);
      if (!ec && !within(*destReal, pr)) return fail(base::Error(kLink, base::ErrorKind::kPermission));
    }
    // Whatever already stands at the target: a link is refused; a file is replaced by a new
    // one (never written through, in case it is a hard link to a file elsewhere).
    struct stat st;
    // lstat looks at a link itself and not at what it points to. If an archive holds the same name
    // twice, the later file replaces the earlier one, yet both count toward the limits. A folder
    // at the target is left alone, and the open below then fails.
    if (::lstat(target.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(base::Error(kLink, base::ErrorKind::kPermission));
      if (S_ISREG(st.st_mode) && ::unlink(target.c_str()) != 0) return fail(errnoError("remove", target, errno));
    }
    // O_EXCL makes the open fail if anything stands at the target by now, so the file written to
    // is a new one. The archive's own permission bits are not applied.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errnoError("open", target, errno));

    // One byte more than may be written, so an oversized entry is seen whatever its header says.
    const int64_t limit = std::min(maxTotal - res.bytes, maxFile) + 1;
    int64_t n = 0;
    std::optional<base::Error> copyErr;
    // Reaching the limit is what reveals an oversized entry. With a total of 100, 70 already
    // written and 50 allowed per file, limit is min(30, 50) + 1 = 31; a 31st byte makes 101, and
    // the total check after the loop fails.
    while (n < limit) {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - n));
      la_ssize_t got = archive_read_data(a.get(), buf.data(), want);
      if (got < 0) {
        copyErr = archiveError(a.get(), "解压失败");
        break;
      }
      if (got == 0) break;
      const char* p = buf.data();
      size_t left = static_cast<size_t>(got);
      // write may take fewer bytes than asked, so the rest is offered again, and a call
      // interrupted by a signal is repeated.
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          copyErr = errnoError("write", target, errno);
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      if (copyErr) break;
      n += got;
    }
    // close can be the first to report a failed write, so its result counts too, but an earlier
    // error is kept as the cause.
    if (::close(fd) != 0 && !copyErr) copyErr = errnoError("close", target, errno);
    if (copyErr) {
      ::unlink(target.c_str());
      return fail(*copyErr);
    }
    if (n > maxFile) {
      ::unlink(target.c_str());
      return fail(base::Error(kFileTooBig, base::ErrorKind::kInvalidArgument));
    }
    if (res.bytes + n > maxTotal) {
      ::unlink(target.c_str());
      return fail(base::Error(kTotalTooBig, base::ErrorKind::kInvalidArgument));
    }
    res.files++;
    res.bytes += n;
  }
  return res;
}

namespace {
// Bytes queued before Push waits for the unpacking to catch up.
constexpr size_t kMaxQueuedBytes = size_t(4) << 20;
}  // namespace

// libarchive stops at the tar's end marker and never checks the gzip trailer, so damage inside
// stored (incompressible) data would pass unseen. The pushed bytes are inflated once more here,
// only to check each member's CRC and length.
class GzipCheck {
 public:
  GzipCheck() = default;
  ~GzipCheck() {
    if (init_) inflateEnd(&zs_);
  }
  GzipCheck(const GzipCheck&) = delete;
  GzipCheck& operator=(const GzipCheck&) = delete;

  // False once the data is known to be damaged.
  bool Feed(std::string_view in) {
    if (err_) return false;
    if (off_) return true;
    if (!init_) {
      // The two identifying bytes may arrive in separate pushes, so input is held back until both
      // are there.
      head_.append(in);
      if (head_.size() < 2) return true;
      if (head_[0] != '\x1f' || head_[1] != '\x8b') {
        off_ = true;  // not gzip: nothing to check
        return true;
      }
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer and verify the
      // trailer's CRC and length.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
        off_ = true;
        return true;
      }
      init_ = true;
      // The held bytes include the gzip header, so all of them have to go through inflate, not
      // just the latest piece.
      std::string first = std::move(head_);
      return inflateAll(first);
    }
    return inflateAll(in);
  }
  bool Damaged() const { return err_.has_value(); }
  // The error when the data was damaged, or (complete) when the last member did not end.
  std::optional<std::string> Error(bool complete) const {
    if (err_) return err_;
    if (complete && init_ && !ended_ && !off_) return std::string("压缩数据不完整");
    // Input that ended before its second byte never reached inflate, so it is reported as
    // incomplete here.
    if (complete && !init_ && !off_ && !head_.empty()) return std::string("压缩数据不完整");
    return std::nullopt;
  }

 private:
  bool inflateAll(std::string_view in) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    while (zs_.avail_in > 0) {
      // Looked at only when more input is present, so a member that ends exactly at the end of a
      // piece stays marked as ended, which is what Error(true) requires.
      if (ended_) {
        // Another member may follow; anything else after the end (padding) is not ours to check.
        if (*zs_.next_in != 0x1f || inflateReset(&zs_) != Z_OK) {
          off_ = true;
          return true;
        }
        ended_ = false;
      }
      // Each round overwrites the same buffer; the output is thrown away, as only the checksum
      // matters.
      zs_.next_out = out_;
      zs_.avail_out = sizeof out_;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_OK) continue;
      // No progress is possible with this input, which is not damage; the check goes on with the
      // next piece.
      if (rc == Z_BUF_ERROR) break;
      err_ = fmt::format("压缩数据已损坏（{}）", zs_.msg ? zs_.msg : "data error");
      return false;
    }
    return true;
  }

  z_stream zs_{};
  bool init_ = false, ended_ = false, off_ = false;
  std::string head_;
  std::optional<std::string> err_;
  Bytef out_[64 * 1024];
};

// Shared by the pushing thread and the unpacking thread; the latter's lambda holds its own
// reference. mu guards the queue, the flags and the result, and cv signals both directions: data
// or closing for Pull, room or completion for Push.
struct PushExtractor::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queued = 0;
  std::string current;  // the piece libarchive reads from
  bool closed = false, complete = false, done = false;
  ExtractResult result;
  std::thread thread;
  GzipCheck gzip;  // used by the pushing thread only

  base::Result<std::string_view> Pull() {
    std::unique_lock lk(mu);
    // The queue is looked at before closed, so pieces pushed before Finish are still delivered,
    // and only then does the end or the interruption show.
    cv.wait(lk, [&] { return !queue.empty() || closed; });
    if (!queue.empty()) {
      // Moving the piece into current keeps its bytes alive after the lock is released, until the
      // next Pull replaces it.
      current = std::move(queue.front());
      queue.pop_front();
      queued -= current.size();
      cv.notify_all();
      return std::string_view(current);
    }
    // An empty piece becomes a size of 0 in readStream, which libarchive takes as the regular end.
    if (complete) return std::string_view();
    return base::Fail(base::Error("下载中断", base::ErrorKind::kIO));
  }
};

PushExtractor::PushExtractor(fs::path dest, ExtractOptions opt) : st_(std::make_shared<State>()) {
  auto run = [st = st_, dest = std::move(dest), opt = std::move(opt)] {
    ExtractResult r;
    // An exception leaving a thread's function would terminate the process, so it is turned into a
    // failed result.
    try {
      r = ExtractFiles(Source::Stream([st] { return st->Pull(); }), dest, opt);
    } catch (const std::exception& e) {
      r.status = base::Fail(base::Error(fmt::format("解压失败：{}", e.what()), base::ErrorKind::kIO));
    }
    std::lock_guard lk(st->mu);
    st->result = std::move(r);
    // Set on success and failure alike, and the waiters are woken, because a Push waiting for room
    // would otherwise wait forever once nobody pulls any more.
    st->done = true;
    st->queue.clear();
    st->queued = 0;
    st->cv.notify_all();
  };
  try {
    st_->thread = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    st_->result.status = base::Fail(base::Error(fmt::format("解压失败：{}", e.what()), base::ErrorKind::kIO));
    // With no thread running, done makes each later Push return false at once, and Finish hands
    // back this error.
    st_->done = true;
  }
}

PushExtractor::~PushExtractor() {
  // Destroying a joinable std::thread terminates the process, so an extractor dropped without
  // Finish is ended here as an interrupted one.
  if (st_->thread.joinable()) (void)Finish(false);
}

bool PushExtractor::Push(std::string_view bytes) {
  // Checked before queueing, so a piece in which damage is found is not passed to the unpacking.
  // After a false return, Finish supplies the reason.
  if (!st_->gzip.Feed(bytes)) return false;
  std::unique_lock lk(st_->mu);
  // Room is tested before the piece is added, so the queue can pass the limit by one piece: with 3
  // MiB queued, a 2 MiB piece goes in at once, and the next Push waits until less than 4 MiB is
  // left.
  st_->cv.wait(lk, [&] { return st_->done || st_->queued < kMaxQueuedBytes; });
  // Unpacking can finish before the input does, for instance at the tar's end marker. Later bytes
  // are then checked by gzip and dropped, and true tells the caller to carry on.
  if (st_->done) return st_->result.ok();
  if (bytes.empty()) return true;  // an empty piece would read as the end
  st_->queue.emplace_back(bytes);
  st_->queued += bytes.size();
  st_->cv.notify_all();
  return true;
}

ExtractResult PushExtractor::Finish(bool complete) {
  {
    // The lock is held for this block only: the unpacking thread needs mu to store its result, so
    // joining while holding it would deadlock.
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->complete = complete;
    st_->cv.notify_all();
  }
  if (st_->thread.joinable()) st_->thread.join();
  std::lock_guard lk(st_->mu);
  // Damage found in the compressed data is the cause of whatever else failed.
  if (auto bad = st_->gzip.Error(complete); bad && (st_->result.ok() || st_->gzip.Damaged())) {
    // Known damage replaces any result, while a merely missing end replaces only a success, so a
    // more specific extraction error is kept.
    st_->result.status = base::Fail(base::Error(fmt::format("无法读取压缩包：{}", *bad), base::ErrorKind::kIO).WithPayload(ReadFailure{}));
  }
  return st_->result;
}

// Names come back cleaned. With keepUnsafe, a file or folder whose name fails the checks is listed
// too, under its uncleaned name and flagged, so such names are for display and not for building
// paths.
base::Result<std::vector<Entry>> ListEntries(const Source& src, int maxEntries, bool keepUnsafe) {
  Utf8Names utf8Names;
  const int cap = maxEntries > 0 ? maxEntries : kDefaultMaxFiles;
  auto opened = openArchive(src);
  if (!opened) return base::Fail(opened.error());
  archive* a = opened->get();
  std::vector<Entry> out;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return base::Fail(archiveError(a, "无法读取压缩包"));
    bool isDir = false;
    auto name = listableName(e, &isDir);
    bool unsafe = false;
    if (!name) {
      const mode_t type = archive_entry_filetype(e);
      bool plain = archive_entry_hardlink(e) == nullptr && (type == AE_IFREG || type == AE_IFDIR);
      // Links and devices are left out even with keepUnsafe.
      if (!keepUnsafe || !plain) continue;
      name = slashes(entryName(e));
      unsafe = true;
    }
    // Too many entries is an error, not a shortened list, so a returned list is complete except
    // for the skipped entries.
    if (static_cast<int>(out.size()) >= cap) {
      return base::Fail(fmt::format("ZIP 文件数量超过上限（{}）", cap), base::ErrorKind::kInvalidArgument);
    }
    // A size of -1 means that the header does not state one.
    out.push_back(Entry{std::move(*name), archive_entry_size_is_set(e) ? archive_entry_size(e) : -1, isDir, unsafe});
  }
  return out;
}

// want must be in cleaned form: an entry stored as "./a.txt" is found as "a.txt". The archive is
// read from its start on each call, and the first match wins.
base::Result<std::string> ReadEntry(const Source& src, std::string_view want, int64_t maxBytes) {
  Utf8Names utf8Names;
  const int64_t cap = maxBytes > 0 ? maxBytes : kDefaultMaxFileBytes;
  auto opened = openArchive(src);
  if (!opened) return base::Fail(opened.error());
  archive* a = opened->get();
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return base::Fail(archiveError(a, "无法读取压缩包"));
    bool isDir = false;
    auto name = listableName(e, &isDir);
    if (!name || isDir || *name != want) continue;
    std::string out;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      la_ssize_t got = archive_read_data(a, buf.data(), buf.size());
      if (got < 0) return base::Fail(archiveError(a, "解压失败"));
      if (got == 0) break;
      // Tested before appending and on the bytes really read, so out never grows past cap whatever
      // size the header states.
      if (static_cast<int64_t>(out.size()) + got > cap) {
        return base::Fail(kFileTooBig, base::ErrorKind::kInvalidArgument);
      }
      out.append(buf.data(), static_cast<size_t>(got));
    }
    return out;
  }
  return base::Fail(fmt::format("压缩包中没有 {}", want), base::ErrorKind::kNotFound);
}

}  // namespace velmora::ziputil
