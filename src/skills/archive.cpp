/*
 * Finds the skill file in a zip held in memory by walking the entries in order and stopping at the
 * first match. Each name is cleaned before it is judged, and the folder part of the cleaned name
 * becomes the prefix.
 */
#include "skills/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/strings.h"
#include "skills/manager.h"
#include "ziputil/ziputil.h"

namespace velmora::skills {

namespace {

// Path cleaning as for "/"-separated names: "." dropped, ".." pops when it can.
std::string cleanName(std::string_view name) {
  // "a/./b/../SKILL.md" becomes "a/SKILL.md". A relative name keeps the ".." it cannot resolve, so
  // "a/../../b" gives "../b"; an absolute one drops it, so "/../b" gives "/b".
  bool abs = !name.empty() && name.front() == '/';
  std::vector<std::string> out;
  for (auto& part : base::Split(name, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!abs) out.push_back("..");
      continue;
    }
    out.push_back(part);
  }
  std::string s = base::Join(out, "/");
  return abs ? "/" + s : s;
}

}  // namespace

// An archive with no entries starts with a different signature and gives false.
bool looksLikeZip(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

base::Result<ArchiveSkillFile> findArchiveSkillFile(std::string_view zipBytes) {
  ziputil::Utf8Names utf8Names;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), zipBytes.data(), zipBytes.size()) != ARCHIVE_OK)
    return base::Fail(base::Errorf("ZIP 解析失败：{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "zip: not a valid zip file"));
  struct archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only worse results end the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return base::Fail(base::Errorf("ZIP 解析失败：{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error"));
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname(e);
    if (!raw) continue;
    std::string name = cleanName(base::ReplaceAll(raw, "\\", "/"));
    // Cleaning leaves unresolved ".." only at the front, so testing the start of the name is
    // enough.
    if (name.rfind("../", 0) == 0 || name == ".." || name.rfind("/", 0) == 0) continue;
    size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!base::EqualFold(last, "SKILL.md")) continue;
    ArchiveSkillFile out;
    out.prefix = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string buf(size_t(kMaxPackageFileBytes), '\0');
    size_t got = 0;
    // One read may return less than asked, so reading goes on until the entry ends or the buffer
    // is full; longer text is cut there without an error.
    while (got < buf.size()) {
      la_ssize_t n = archive_read_data(a.get(), buf.data() + got, buf.size() - got);
      if (n < 0) return base::Fail(base::Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error"));
      if (n == 0) break;
      got += size_t(n);
    }
    buf.resize(got);
    out.text = std::move(buf);
    return out;
  }
  return base::Fail(base::InvalidArgument("压缩包中未找到 SKILL.md"));
}

}  // namespace velmora::skills
