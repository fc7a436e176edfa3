// libarchive, opened at run time with the first archive read or written.
//
// libarchive and what it loads (libxml2, ICU, lzma, lz4, bzip2, acl: about 1.3 MiB resident) are
// not needed until a skill or a pack is unpacked or zipped, which most runs never do. The
// functions this program calls are defined here under their own names and forward to the
// library, so that callers use libarchive's header as it stands; when the library cannot be
// opened every call fails the way libarchive's own calls fail (null handles, ARCHIVE_FATAL).
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/dynlib.h"

namespace {

// The list is expanded twice, once to declare the pointer table and once to fill it, so the two
// cannot drift apart. A forwarder for a name left out of the list does not compile, because the
// table then has no member of that name.
#define VELMORA_ARCHIVE_FUNCTIONS(X) \
  X(archive_entry_filetype)          \
  X(archive_entry_free)              \
  X(archive_entry_hardlink)          \
  X(archive_entry_new)               \
  X(archive_entry_pathname)          \
  X(archive_entry_pathname_utf8)     \
  X(archive_entry_set_filetype)      \
  X(archive_entry_set_mtime)         \
  X(archive_entry_set_pathname_utf8) \
  X(archive_entry_set_perm)          \
  X(archive_entry_set_size)          \
  X(archive_entry_size)              \
  X(archive_entry_size_is_set)       \
  X(archive_errno)                   \
  X(archive_error_string)            \
  X(archive_read_data)               \
  X(archive_read_free)               \
  X(archive_read_new)                \
  X(archive_read_next_header)        \
  X(archive_read_open)               \
  X(archive_read_open_filename)      \
  X(archive_read_open_memory)        \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_zip) \
  X(archive_set_error)               \
  X(archive_write_close)             \
  X(archive_write_data)              \
  X(archive_write_free)              \
  X(archive_write_header)            \
  X(archive_write_new)               \
  X(archive_write_open_filename)     \
  X(archive_write_set_format_zip)    \
  X(archive_write_set_options)

// decltype(&::fn) takes each pointer's type from libarchive's own header, so the forwarders' calls
// are checked against the declared signatures. The leading :: is needed because the member being
// declared has the same name as the function.
struct ArchiveAPI {
#define X(fn) decltype(&::fn) fn = nullptr;
  VELMORA_ARCHIVE_FUNCTIONS(X)
#undef X
};

// Fills the table all or nothing. One missing symbol gives null, and every forwarder then answers
// with its failure value, including those whose symbols had already been bound.
const ArchiveAPI* openArchive() {
  // Looked up in the library itself: the names here would otherwise find these very functions.
  void* h = velmora::base::OpenLibrary("libarchive.so.13", nullptr);
  if (!h) return nullptr;
  // Static because the address is returned and kept by lib() for all later calls.
  static ArchiveAPI t;  // the library stays open for the process
// Each name serves both as the text to look up and as the member to fill: X(archive_errno) becomes
// BindSymbol(h, "archive_errno", &t.archive_errno, nullptr).
#define X(fn) \
  if (!velmora::base::BindSymbol(h, #fn, &t.fn, nullptr)) return nullptr;
  VELMORA_ARCHIVE_FUNCTIONS(X)
#undef X
  return &t;
}

// Threads that make their first archive call together wait here until one of them has finished
// opening the library, and afterwards they all read the same pointer. A failed attempt is
// remembered too: api stays null and the library is not tried again in this process.
const ArchiveAPI* lib() {
  static std::once_flag once;
  static const ArchiveAPI* api = nullptr;
  std::call_once(once, [] { api = openArchive(); });
  return api;
}

}  // namespace

// params and args are passed with their own parentheses, so the commas inside them do not split
// the macro's arguments. archive_errno, for example, ends in "return a ? a->archive_errno (x) :
// 0;". The macro declares a local named a, so no forwarded parameter may have that name.
#define VELMORA_FORWARD(ret, fn, params, args, failed) \
  extern "C" ret fn params {                            \
    const ArchiveAPI* a = lib();                        \
    return a ? a->fn args : failed;                     \
  }
// A void function has no value to report failure with, so without the library the call does
// nothing.
#define VELMORA_FORWARD_VOID(fn, params, args) \
  extern "C" void fn params {                   \
    if (const ArchiveAPI* a = lib()) a->fn args; \
  }

// The last argument is the answer given without the library: null for the constructors,
// ARCHIVE_FATAL for the operations, and 0 or null for most queries. Code that checks the handle
// from a constructor therefore stops at its first step. archive_errno answers 0, which WriteZip
// reads as "no system reason" before it falls back to the text of archive_error_string.
VELMORA_FORWARD(struct archive*, archive_read_new, (void), (), nullptr)
VELMORA_FORWARD(struct archive*, archive_write_new, (void), (), nullptr)
VELMORA_FORWARD(struct archive_entry*, archive_entry_new, (void), (), nullptr)
VELMORA_FORWARD(int, archive_read_free, (struct archive* x), (x), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_write_free, (struct archive* x), (x), ARCHIVE_FATAL)
VELMORA_FORWARD_VOID(archive_entry_free, (struct archive_entry* e), (e))
VELMORA_FORWARD(int, archive_read_support_filter_gzip, (struct archive* x), (x), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_read_support_format_tar, (struct archive* x), (x), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_read_support_format_zip, (struct archive* x), (x), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_read_open,
                (struct archive* x, void* data, archive_open_callback* o, archive_read_callback* r,
                 archive_close_callback* c),
                (x, data, o, r, c), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_read_open_filename, (struct archive* x, const char* f, size_t b), (x, f, b),
                ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_read_open_memory, (struct archive* x, const void* p, size_t n), (x, p, n),
                ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_read_next_header, (struct archive* x, struct archive_entry** e), (x, e),
                ARCHIVE_FATAL)
VELMORA_FORWARD(la_ssize_t, archive_read_data, (struct archive* x, void* p, size_t n), (x, p, n), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_errno, (struct archive* x), (x), 0)
VELMORA_FORWARD(const char*, archive_error_string, (struct archive* x), (x), "libarchive could not be loaded")
VELMORA_FORWARD(int, archive_write_set_format_zip, (struct archive* x), (x), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_write_set_options, (struct archive* x, const char* o), (x, o), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_write_open_filename, (struct archive* x, const char* f), (x, f), ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_write_header, (struct archive* x, struct archive_entry* e), (x, e), ARCHIVE_FATAL)
VELMORA_FORWARD(la_ssize_t, archive_write_data, (struct archive* x, const void* p, size_t n), (x, p, n),
                ARCHIVE_FATAL)
VELMORA_FORWARD(int, archive_write_close, (struct archive* x), (x), ARCHIVE_FATAL)
VELMORA_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry* e), (e), 0)
VELMORA_FORWARD(const char*, archive_entry_hardlink, (struct archive_entry* e), (e), nullptr)
VELMORA_FORWARD(const char*, archive_entry_pathname, (struct archive_entry* e), (e), nullptr)
VELMORA_FORWARD(const char*, archive_entry_pathname_utf8, (struct archive_entry* e), (e), nullptr)
VELMORA_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry* e), (e), 0)
VELMORA_FORWARD(int, archive_entry_size_is_set, (struct archive_entry* e), (e), 0)
VELMORA_FORWARD_VOID(archive_entry_set_filetype, (struct archive_entry* e, unsigned int t), (e, t))
VELMORA_FORWARD_VOID(archive_entry_set_mtime, (struct archive_entry* e, time_t s, long ns), (e, s, ns))
VELMORA_FORWARD_VOID(archive_entry_set_pathname_utf8, (struct archive_entry* e, const char* p), (e, p))
VELMORA_FORWARD_VOID(archive_entry_set_perm, (struct archive_entry* e, __LA_MODE_T m), (e, m))
VELMORA_FORWARD_VOID(archive_entry_set_size, (struct archive_entry* e, la_int64_t n), (e, n))

extern "C" void archive_set_error(struct archive* x, int err, const char* fmt, ...) {
  // Written out by hand because C++ cannot pass a "..." list on to another variadic function. The
  // message is formatted here and handed over as one finished string.
  const ArchiveAPI* a = lib();
  if (!a) return;
  // vsnprintf cuts a longer message to 1023 characters plus the terminating zero.
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The text goes through "%s" so that a percent sign in the finished message is not read as a new
  // conversion.
  a->archive_set_error(x, err, "%s", text);
}
