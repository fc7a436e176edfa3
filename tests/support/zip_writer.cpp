#include "support/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace velmora::testing {

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.symlink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
      archive_entry_set_perm(en, 0777);
      archive_write_header(a, en);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0644);
      archive_entry_set_size(en, la_int64_t(e.data.size()));
      archive_write_header(a, en);
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  if (out.empty()) throw std::runtime_error("zip writer produced nothing");
  return out;
}

}  // namespace velmora::testing
