/*
 * Runs libarchive's writers over a list of entries and gathers the finished archive in a string.
 * MakeZip and MakeTarGz turn their own entry types into Item, and write() does the rest for both:
 * it chooses the format, opens the archive on a callback, writes the entries in order and closes.
 */
#include "support/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace velmora::testing {

namespace {

// One entry as both formats write it.
struct Item {
  // References into the caller's entries, so an Item must not outlive them.
  const std::string& name;
  const std::string& data;
  bool dir, symlink;
  int64_t size;
};

std::string write(const std::vector<Item>& items, bool tarGz, TarFormat format = TarFormat::kPax) {
  std::string out;
  struct archive* a = archive_write_new();
  if (tarGz) {
    if (format == TarFormat::kGnu) archive_write_set_format_gnutar(a);
    else archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
  }
  // libarchive hands over its output in pieces; the callback appends each one to out and reports
  // all n bytes as taken.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : items) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    // dir is tested first, so an entry with both flags set becomes a directory and its data is not
    // used.
    if (e.dir) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
      archive_write_header(a, en);
    } else if (e.symlink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
      archive_entry_set_perm(en, 0777);
      archive_write_header(a, en);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0644);
      archive_entry_set_size(en, la_int64_t(e.size));
      archive_write_header(a, en);
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  if (out.empty()) throw std::runtime_error(tarGz ? "tar writer produced nothing" : "zip writer produced nothing");
  return out;
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::vector<Item> items;
  for (const auto& e : entries) items.push_back({e.name, e.data, false, e.symlink, int64_t(e.data.size())});
  return write(items, false);
}

std::string MakeTarGz(const std::vector<TarEntry>& entries, TarFormat format) {
  std::vector<Item> items;
  for (const auto& e : entries) {
    // A declaredSize of 0 or more replaces the real size in the header: 3 bytes of data with
    // declaredSize 100 are announced as 100.
    items.push_back({e.name, e.data, e.dir, e.symlink, e.declaredSize >= 0 ? e.declaredSize : int64_t(e.data.size())});
  }
  return write(items, true, format);
}

}  // namespace velmora::testing
