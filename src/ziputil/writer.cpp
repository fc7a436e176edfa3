/*
 * Builds a zip under a random temporary name beside the target and renames it into place once the
 * archive has been closed without error. Entries are written one after another, each held whole in
 * memory because its size has to be set before its header is written. Once the archive handle
 * exists, a failure on the way frees it and removes the temporary file.
 */
#include "ziputil/writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>

#include "base/files.h"
#include "base/ids.h"

namespace velmora::ziputil {

namespace fs = std::filesystem;

base::Status WriteZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  std::string tmp = path.string() + ".tmp-" + base::RandomHex(4);
  archive* a = archive_write_new();
  if (!a) return base::Fail("创建压缩包失败");
  auto libError = [&] { return std::string(archive_error_string(a) ? archive_error_string(a) : ""); };
  // Callers build msg from libError() before this body runs, which matters because the text
  // belongs to the handle freed here.
  auto fail = [&](std::string msg) -> base::Status {
    archive_write_free(a);
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::Fail(base::Error(std::move(msg)));
  };
  // Names are stored as UTF-8 and flagged so (general-purpose bit 11); without the flag unzip
  // tools read Chinese names in a local code page.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_set_options(a, "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_open_filename(a, tmp.c_str()) != ARCHIVE_OK) {
    // The system's reason in users' words (a folder too long or not writable), libarchive's text aside.
    if (int err = archive_errno(a); err > 0) {
      // The error is built before the handle is freed, while the file name and errno value are at
      // hand.
      base::Error e = base::Error::Prefix("创建压缩包失败：", base::ErrnoError("open", path.filename().string(), err));
      archive_write_free(a);
      std::error_code ec;
      fs::remove(tmp, ec);
      return base::Fail(std::move(e));
    }
    return fail("创建压缩包失败：" + libError());
  }
  for (const auto& e : entries) {
    std::string data;
    if (e.fromFile) {
      auto bytes = base::ReadFile(e.source);
      if (!bytes) return fail("读取文件失败：" + e.source);
      data = std::move(*bytes);
    } else {
      data = e.source;
    }
    archive_entry* ent = archive_entry_new();
    archive_entry_set_pathname_utf8(ent, e.name.c_str());
    archive_entry_set_filetype(ent, AE_IFREG);
    archive_entry_set_perm(ent, 0644);
    archive_entry_set_size(ent, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(ent, ::time(nullptr), 0);
    // The header must come before the data. An empty entry needs no data call, and a mere warning
    // from the header also counts as failure.
    bool ok = archive_write_header(a, ent) == ARCHIVE_OK &&
              (data.empty() || archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size()));
    archive_entry_free(ent);
    if (!ok) return fail("写入压缩包失败：" + libError());
  }
  // Closing writes the zip's central directory, without which readers cannot find the entries, so
  // it has to succeed before the rename.
  if (archive_write_close(a) != ARCHIVE_OK) return fail("写入压缩包失败：" + libError());
  archive_write_free(a);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Fail(base::Errorf("保存压缩包失败：{}", ec.message()));
  }
  return {};
}

}  // namespace velmora::ziputil
