/*
 * Checks extracting, listing and reading of zip and tar archives, mostly on archives that Build()
 * makes in memory, so that names, links and sizes can be hostile or odd. ZipTest extracts into
 * "dest" inside a temporary folder, which leaves room beside dest to see whether anything got out.
 * Extract() hands over a whole archive, PushAll() feeds one piece by piece through PushExtractor,
 * and Written() shows which files came of it. Cases that extract repeatedly clear dest wherever
 * earlier output could hide a failure.
 */
#include "ziputil/ziputil.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/tempdir.h"

namespace velmora::ziputil {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadAll;
using velmora::testing::TempDir;

enum class Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
enum class Format { kZip, kTar, kTarGz };

// Build() reads content only for kFile and link only for the two link kinds; the other kinds need
// just a name.
struct Entry {
  std::string name;
  std::string content;
  Kind kind = Kind::kFile;
  std::string link;  // symlink or hard link target
};

Entry File(std::string name, std::string content) { return {std::move(name), std::move(content), Kind::kFile, {}}; }
Entry Dir(std::string name) { return {std::move(name), {}, Kind::kDir, {}}; }

// Builds an archive in memory with libarchive's writer, names exactly as given.
std::string Build(const std::vector<Entry>& entries, Format format = Format::kZip) {
  archive* a = archive_write_new();
  if (format == Format::kZip) archive_write_set_format_zip(a);
  else archive_write_set_format_pax_restricted(a);
  // The filter has to be added before the archive is opened; it compresses the finished tar stream
  // as a whole.
  if (format == Format::kTarGz) archive_write_add_filter_gzip(a);
  // libarchive writes into this buffer and cannot grow it, so 64 MiB is the ceiling for a built
  // archive. Large test contents fit because they compress well or are small.
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) throw std::runtime_error("open");
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_copy_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case Kind::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size is part of the header, so it must be known before archive_write_header; the tar
        // writer takes no more data than it states.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Kind::kDir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case Kind::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_copy_symlink(ae, e.link.c_str());
        break;
      case Kind::kHardlink:
        // A hard link is an entry of regular type with a link target; no size is set, since it
        // carries no data of its own.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_copy_hardlink(ae, e.link.c_str());
        break;
      case Kind::kFifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
    }
    archive_entry_set_perm(ae, e.kind == Kind::kDir ? 0755 : 0644);
    // Warnings throw as well as errors, so a test does not go on with an entry the writer could
    // not store as asked.
    if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == Kind::kFile && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the zip's central directory or the tar's end blocks and flushes gzip, which
  // still moves used; the string may only be cut from the buffer afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

class ZipTest : public ::testing::Test {
 protected:
  // Not created here: extraction has to make it, and cases that plant something in it create it
  // themselves.
  fs::path dest() const { return t_.path() / "dest"; }
  ExtractResult Extract(const std::string& bytes, const ExtractOptions& opt = {}) {
    return ExtractFiles(Source::Memory(bytes), dest(), opt);
  }
  // A success gives "<ok>", so comparing with an expected message fails readably instead of asking
  // a successful result for its error.
  std::string Message(const ExtractResult& r) { return r.ok() ? std::string("<ok>") : r.status.error().message(); }
  // Every regular file below dest, relative, with "/" separators.
  std::vector<std::string> Written() {
    std::vector<std::string> out;
    // An extraction that wrote nothing may not have made dest, and iterating a missing folder
    // would throw.
    if (!fs::exists(dest())) return out;
    for (const auto& e : fs::recursive_directory_iterator(dest())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dest()).string());
    }
    // Directory iteration has no fixed order; sorted, the list can be compared with a literal one.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir t_;
};

TEST_F(ZipTest, ExtractsEveryFormat) {
  const std::vector<Entry> entries = {Dir("pack/"), File("pack/a.txt", "alpha"), Dir("pack/empty/"),
                                      File("pack/sub/b.bin", std::string(100000, 'b')), File("top.md", "# 标题")};
  for (Format f : {Format::kZip, Format::kTar, Format::kTarGz}) {
    SCOPED_TRACE(static_cast<int>(f));
    // Without this, output of the previous format could satisfy the checks for the next.
    fs::remove_all(dest());
    std::string bytes = Build(entries, f);
    auto r = Extract(bytes);
    ASSERT_TRUE(r.ok()) << Message(r);
    // The two folder entries are not counted.
    EXPECT_EQ(r.files, 3);
    // "# 标题" is 8 bytes in UTF-8: two ASCII characters and two characters of three bytes each.
    EXPECT_EQ(r.bytes, 5 + 100000 + 8);
    EXPECT_EQ(ReadAll(dest() / "pack" / "a.txt"), "alpha");
    // No entry names "pack/sub", so extraction has to create missing parent folders by itself.
    EXPECT_EQ(ReadAll(dest() / "pack" / "sub" / "b.bin"), std::string(100000, 'b'));
    EXPECT_EQ(ReadAll(dest() / "top.md"), "# 标题");
    EXPECT_TRUE(fs::is_directory(dest() / "pack" / "empty"));
  }
  // The same from a file on disk.
  fs::remove_all(dest());
  auto file = t_.Write("in.zip", Build(entries));
  auto r = ExtractFiles(Source::File(file), dest());
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_EQ(r.files, 3);
}

TEST_F(ZipTest, UnsafeNamesAreSkippedOrRefused) {
  // Covers absolute and climbing names with either separator, and control characters. "ok/.."
  // would only lead back to dest, yet its ".." segment is enough to make it unsafe.
  const char* names[] = {"/abs.txt", "\\abs.txt", "a/../../up.txt", "a\\..\\..\\up.txt", "..", "../up.txt",
                         "ok/..", "bad\x01name.txt", "tab\tname.txt", "del\x7f.txt"};
  for (const char* name : names) {
    for (Format f : {Format::kZip, Format::kTar}) {
      SCOPED_TRACE(std::string(name) + (f == Format::kZip ? " zip" : " tar"));
      fs::remove_all(dest());
      std::string bytes = Build({File(name, "evil"), File("good.txt", "fine")}, f);
      auto skipped = Extract(bytes);
      ASSERT_TRUE(skipped.ok()) << Message(skipped);
      // The unsafe entry comes first, so one extracted file shows that skipping it does not end
      // the extraction.
      EXPECT_EQ(skipped.files, 1);
      EXPECT_EQ(Written(), std::vector<std::string>{"good.txt"});
      fs::remove_all(dest());
      ExtractOptions strict;
      strict.RejectUnsafe = true;
      auto refused = Extract(bytes, strict);
      EXPECT_EQ(Message(refused), "ZIP 包含不安全路径，已拒绝安装");
      // In strict mode the whole extraction stops at the unsafe name, before good.txt is reached.
      EXPECT_EQ(refused.files, 0);
    }
  }
  // dest is one level below the temporary folder, so "../up.txt" and "a/../../up.txt" would both
  // have landed here.
  EXPECT_FALSE(fs::exists(t_.path() / "up.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST_F(ZipTest, DotEntryIsUnsafeButDotSegmentsAreNot) {
  // "./" names dest itself and leaves no name once cleaned, while "./x/./y.txt" becomes "x/y.txt".
  // As that file is written in the lenient run, it is the bare "./" that makes the strict run
  // refuse.
  std::string bytes = Build({Dir("./"), File("./x/./y.txt", "y")});
  auto r = Extract(bytes);
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_EQ(Written(), std::vector<std::string>{"x/y.txt"});
  ExtractOptions strict;
  strict.RejectUnsafe = true;
  EXPECT_EQ(Message(Extract(bytes, strict)), "ZIP 包含不安全路径，已拒绝安装");
}

TEST_F(ZipTest, PrefixSelectsAndStripsTheTopFolder) {
  // "topx/d.txt" guards against matching on letters without the separator. The entry "top/" has
  // nothing left after stripping and must not cause an error.
  std::string bytes = Build({File("top/a.txt", "a"), File("top/sub/b.txt", "b"), File("other/c.txt", "c"),
                             File("topx/d.txt", "d"), Dir("top/")});
  for (const char* prefix : {"top/", "top\\"}) {
    SCOPED_TRACE(prefix);
    fs::remove_all(dest());
    ExtractOptions opt;
    opt.Prefix = prefix;
    auto r = Extract(bytes, opt);
    ASSERT_TRUE(r.ok()) << Message(r);
    EXPECT_EQ(Written(), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  }
}

TEST_F(ZipTest, MacOSMetadataSkippedOnlyWhenAsked) {
  // One metadata folder is at the top and one lies deeper, since the option has to match the
  // segment at either depth.
  std::string bytes = Build({File("pack/__MACOSX/._a", "meta"), File("__MACOSX/._b", "meta"), File("pack/a", "a")});
  ExtractOptions opt;
  opt.SkipMacOSMeta = true;
  ASSERT_TRUE(Extract(bytes, opt).ok());
  EXPECT_EQ(Written(), std::vector<std::string>{"pack/a"});
  fs::remove_all(dest());
  ASSERT_TRUE(Extract(bytes).ok());
  // "_" sorts before the lowercase letters, hence this order.
  EXPECT_EQ(Written(), (std::vector<std::string>{"__MACOSX/._b", "pack/__MACOSX/._a", "pack/a"}));
}

TEST_F(ZipTest, FileCountLimit) {
  ExtractOptions opt;
  opt.MaxFiles = 2;
  // Five entries pass a limit of two because only the two files count.
  auto two = Extract(Build({Dir("d1/"), File("d1/a", "1"), Dir("d2/"), Dir("d3/"), File("b", "2")}), opt);
  ASSERT_TRUE(two.ok()) << Message(two);
  EXPECT_EQ(two.files, 2);
  fs::remove_all(dest());
  // The third file breaks the limit, but the two already written stay on disk; a caller that wants
  // all or nothing has to clean up itself.
  auto three = Extract(Build({File("a", "1"), File("b", "2"), File("c", "3")}), opt);
  EXPECT_EQ(Message(three), "ZIP 文件数量超过上限（2）");
  EXPECT_EQ(three.files, 2);
  EXPECT_EQ(Written(), (std::vector<std::string>{"a", "b"}));
  opt.MaxFiles = -3;  // negative means the default
  fs::remove_all(dest());
  EXPECT_TRUE(Extract(Build({File("a", "1"), File("b", "2"), File("c", "3")}), opt).ok());
}

TEST_F(ZipTest, SizeLimitsCountDecompressedBytesAndFail) {
  ExtractOptions opt;
  opt.MaxFileBytes = 1000;
  // The limit is inclusive: 1000 bytes pass, and 1001 fail below.
  auto exact = Extract(Build({File("exact", std::string(1000, 'x'))}), opt);
  ASSERT_TRUE(exact.ok()) << Message(exact);
  EXPECT_EQ(exact.bytes, 1000);
  fs::remove_all(dest());
  for (Format f : {Format::kZip, Format::kTarGz}) {
    auto over = Extract(Build({File("over", std::string(1001, 'x'))}, f), opt);
    EXPECT_EQ(Message(over), "ZIP 内单文件超过体积限制");
    EXPECT_FALSE(fs::exists(dest() / "over"));  // no partial file
  }
  // A small archive that inflates far beyond the limit is stopped at the limit.
  std::string bomb = Build({File("bomb", std::string(20 << 20, '\0'))});
  EXPECT_LT(bomb.size(), 200000u);
  opt.MaxFileBytes = 1 << 20;
  auto r = Extract(bomb, opt);
  EXPECT_EQ(Message(r), "ZIP 内单文件超过体积限制");
  EXPECT_FALSE(fs::exists(dest() / "bomb"));

  ExtractOptions total;
  total.MaxTotalBytes = 1000;
  fs::remove_all(dest());
  // 600 + 401 = 1001, one byte over the total. The first file stays and the refused second adds
  // nothing to files or bytes.
  auto sum = Extract(Build({File("first", std::string(600, 'a')), File("second", std::string(401, 'b'))}), total);
  EXPECT_EQ(Message(sum), "ZIP 解压总体积超过安全上限");
  EXPECT_EQ(sum.files, 1);
  EXPECT_EQ(sum.bytes, 600);
  EXPECT_EQ(Written(), std::vector<std::string>{"first"});
}

TEST_F(ZipTest, LinksInsideTheDestinationAreNotFollowed) {
  fs::path outside = t_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dest());
  // These links are already on disk before extraction, so checking the archive's names alone could
  // not reveal them.
  fs::create_directory_symlink(outside, dest() / "out");
  t_.Write("outside/victim.txt", "original");
  fs::create_symlink(outside / "victim.txt", dest() / "victim.txt");

  struct Case {
    const char* name;
    Entry entry;
  };
  const Case cases[] = {
      {"file below a linked folder", File("out/evil.txt", "x")},
      {"folder below a linked folder", Dir("out/newdir/")},
      {"nested folder below a linked folder", File("out/deep/er/evil.txt", "x")},
      {"file that is a link", File("victim.txt", "overwritten")},
  };
  // dest is not cleared between cases, because the planted links have to remain for each of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Extract(Build({c.entry}));
    EXPECT_EQ(Message(r), "ZIP 解压路径存在符号链接越界");
  }
  EXPECT_EQ(ReadAll(outside / "victim.txt"), "original");
  // The single entry is victim.txt itself, so neither "newdir" nor "deep" was made through the
  // link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);  // nothing created there
}

TEST_F(ZipTest, LinkEntriesAreNeverCreated) {
  t_.Write("outside/secret.txt", "s");
  std::string target = (t_.path() / "outside").string();
  for (Format f : {Format::kZip, Format::kTar}) {
    SCOPED_TRACE(f == Format::kZip ? "zip" : "tar");
    fs::remove_all(dest());
    // The second entry goes through the name of the first: had the link been created, planted.txt
    // would end up in the outside folder. With the link dropped, "escape" becomes an ordinary
    // folder.
    std::vector<Entry> entries = {{"escape", "", Kind::kSymlink, target}, File("escape/planted.txt", "p")};
    if (f == Format::kTar) {
      // The target exists, so creating this link would succeed if it were tried.
      entries.push_back({"hard", "", Kind::kHardlink, (t_.path() / "outside" / "secret.txt").string()});
      entries.push_back({"pipe", "", Kind::kFifo, ""});
    }
    auto r = Extract(Build(entries, f));
    ASSERT_TRUE(r.ok()) << Message(r);
    EXPECT_EQ(r.files, 1);
    EXPECT_FALSE(fs::is_symlink(dest() / "escape"));
    EXPECT_TRUE(fs::is_regular_file(dest() / "escape" / "planted.txt"));  // a real folder inside dest
    EXPECT_FALSE(fs::exists(dest() / "hard"));
    EXPECT_FALSE(fs::exists(dest() / "pipe"));
    EXPECT_FALSE(fs::exists(t_.path() / "outside" / "planted.txt"));
  }
}

TEST_F(ZipTest, ExistingFileIsReplacedNotWrittenThrough) {
  // A hard link planted in the destination must not carry the new content to its other name.
  t_.Write("outside/other.txt", "keep me");
  fs::create_directories(dest());
  // Both names now share one file on disk. Opening a.txt and truncating it would change other.txt
  // too; only removing or replacing the name keeps them apart.
  fs::create_hard_link(t_.path() / "outside" / "other.txt", dest() / "a.txt");
  auto r = Extract(Build({File("a.txt", "first"), File("a.txt", "second")}));
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_EQ(ReadAll(dest() / "a.txt"), "second");  // later entries replace earlier ones
  EXPECT_EQ(ReadAll(t_.path() / "outside" / "other.txt"), "keep me");
}

TEST_F(ZipTest, MapNameRenamesOrSkips) {
  ExtractOptions opt;
  // An empty result skips the entry. A returned name is checked again, so "../climb.txt" and
  // "/tmp/abs.txt" are dropped without failing the extraction, just like unsafe names from the
  // archive.
  opt.MapName = [](const std::string& n, bool) -> std::string {
    if (n == "readme.MD") return "README.md";
    if (n == "drop.txt") return "";
    if (n == "climb.txt") return "../climb.txt";
    if (n == "abs.txt") return "/tmp/abs.txt";
    return n;
  };
  auto r = Extract(Build({File("readme.MD", "r"), File("drop.txt", "d"), File("climb.txt", "c"),
                          File("abs.txt", "a"), File("keep.txt", "k")}),
                   opt);
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_EQ(Written(), (std::vector<std::string>{"README.md", "keep.txt"}));
  EXPECT_FALSE(fs::exists(t_.path() / "climb.txt"));
}

TEST_F(ZipTest, EdgeArchives) {
  // An archive of folders alone is valid: it succeeds with zero files and still creates them.
  auto dirs = Extract(Build({Dir("a/"), Dir("a/b/")}));
  ASSERT_TRUE(dirs.ok()) << Message(dirs);
  EXPECT_EQ(dirs.files, 0);
  EXPECT_EQ(dirs.bytes, 0);
  EXPECT_TRUE(fs::is_directory(dest() / "a" / "b"));

  EXPECT_FALSE(Extract("this is not an archive at all").ok());
  std::string zip = Build({File("a.txt", std::string(5000, 'q'))});
  // Half a zip lacks the end record, which a zip has at its very end and which leads to its
  // directory.
  auto damaged = Extract(zip.substr(0, zip.size() / 2));
  EXPECT_FALSE(damaged.ok());
  EXPECT_FALSE(ExtractFiles(Source::File(t_.path() / "missing.zip"), dest()).ok());

  // A regular file stands where a parent folder is needed, so dest cannot be created; this has to
  // come back as a failed result, not as an exception.
  t_.Write("blocked", "a file where the folder should go");
  auto r = ExtractFiles(Source::Memory(zip), t_.path() / "blocked" / "dest");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.files, 0);
}

TEST_F(ZipTest, ListsAndReadsEntriesWithoutWriting) {
  for (Format f : {Format::kZip, Format::kTarGz}) {
    // The names are listed in cleaned form, so "./pack/gallery.json" appears without its "./". By
    // default both the climbing name and the link are left out.
    std::string zip = Build({Dir("pack/"), File("./pack/gallery.json", "{}"), File("pack/img/a.png", "PNG"),
                             File("../evil.txt", "x"), {"pack/link", "", Kind::kSymlink, "/etc/passwd"}},
                            f);
    auto list = ListEntries(Source::Memory(zip));
    ASSERT_TRUE(list.has_value()) << list.error().message();
    std::vector<std::string> names;
    // Name carries no trailing slash for folders; the test adds one from Dir to tell them apart.
    for (const auto& e : *list) names.push_back(e.Name + (e.Dir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"pack/", "pack/gallery.json", "pack/img/a.png"}));
    EXPECT_EQ((*list)[2].Size, 3);
    // Asked to, the listing keeps unsafe names in their place, marked, so that a caller can stop there.
    auto all = ListEntries(Source::Memory(zip), 0, true);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    // Four and not five: the link is missing even from the full listing. It also shows that a
    // limit of 0 does not mean zero entries.
    ASSERT_EQ(all->size(), 4u);
    EXPECT_EQ((*all)[3].Name, "../evil.txt");
    EXPECT_TRUE((*all)[3].Unsafe);
    EXPECT_FALSE((*all)[1].Unsafe);

    auto body = ReadEntry(Source::Memory(zip), "pack/img/a.png");
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, "PNG");
    // The link is in the archive, but reading it reports "not found" and does not return its
    // target.
    auto missing = ReadEntry(Source::Memory(zip), "pack/link");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), base::ErrorKind::kNotFound);
  }
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(ZipTest, ListAndReadLimits) {
  std::string zip = Build({File("a", "12345"), File("b", "1"), File("c", "2")});
  // Unlike extraction, which keeps the files written before the limit, a listing over the limit
  // gives no entries, only the error.
  auto list = ListEntries(Source::Memory(zip), 2);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "ZIP 文件数量超过上限（2）");
  // "a" holds five bytes, so a limit of 4 refuses it and a limit of 5, used below, returns it.
  auto big = ReadEntry(Source::Memory(zip), "a", 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "ZIP 内单文件超过体积限制");
  EXPECT_EQ(*ReadEntry(Source::Memory(zip), "a", 5), "12345");
  EXPECT_FALSE(ListEntries(Source::Memory("not an archive")).has_value());
}

// Bytes pushed as they would arrive from a download, in pieces of the given size.
ExtractResult PushAll(const fs::path& dest, std::string_view bytes, size_t piece, const ExtractOptions& opt = {},
                      bool complete = true) {
  PushExtractor x(dest, opt);
  for (size_t off = 0; off < bytes.size(); off += piece) {
    // A false result means that more data is of no use; the reason, if there is one, comes from
    // Finish(). complete tells Finish() whether the sender claims to have delivered everything.
    if (!x.Push(bytes.substr(off, piece))) break;
  }
  return x.Finish(complete);
}

// Repeatable bytes that hardly compress, so a gzip archive of them stays large and spans many
// pieces. The same seed gives the same bytes. Taking bits 16 to 23 matters, since the low bits of
// such a generator repeat after a short cycle.
std::string Noise(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

TEST_F(ZipTest, PushedPiecesExtractAsTheWholeArchiveDoes) {
  // The last part alone has 124 characters, more than the 100 bytes of a tar header's name field,
  // so the name travels in an extra header that pieces can also split.
  const std::string longName = "pack/" + std::string(120, 'n') + ".txt";
  std::string tgz = Build({Dir("pack/"), File("pack/a.txt", "a"), File(longName, "long"),
                           File("pack/noise.bin", Noise(300000, 1)), File("../evil.txt", "x"),
                           {"pack/link", "", Kind::kSymlink, "/etc/passwd"}},
                          Format::kTarGz);
  // The whole-archive extraction sets the expected result for the pushed runs.
  auto whole = Extract(tgz);
  ASSERT_TRUE(whole.ok()) << Message(whole);
  const auto expected = Written();
  // a.txt, the long name and noise.bin; the climbing name and the link are dropped.
  ASSERT_EQ(expected.size(), 3u);
  // One byte splits every header, 511 is one short of a tar block so the borders keep shifting,
  // and 8 MiB exceeds the archive, so everything arrives in a single push.
  for (size_t piece : {size_t(1), size_t(511), size_t(64 << 10), size_t(8 << 20)}) {
    fs::remove_all(dest());
    std::vector<std::pair<std::string, bool>> seen;
    ExtractOptions opt;
    opt.MapName = [&seen](const std::string& n, bool dir) {
      seen.emplace_back(n, dir);
      return n;
    };
    // Padding after the compressed data is dropped, as tar tools write it.
    auto r = PushAll(dest(), tgz + std::string(4096, '\0'), piece, opt);
    ASSERT_TRUE(r.ok()) << piece << ": " << Message(r);
    EXPECT_EQ(Written(), expected) << piece;
    EXPECT_EQ(ReadAll(dest() / longName), "long");
    ASSERT_FALSE(seen.empty());
    // MapName sees entries in archive order, and a folder's name arrives without its slash, marked
    // by the flag.
    EXPECT_EQ(seen[0], std::make_pair(std::string("pack"), true));
    EXPECT_EQ(seen[1], std::make_pair(std::string("pack/a.txt"), false));
  }
}

TEST_F(ZipTest, PushedStreamsThatBreakOffOrAreDamagedFail) {
  std::string tgz = Build({File("pack/a.txt", "a"), File("pack/noise.bin", Noise(300000, 2))}, Format::kTarGz);
  std::string half = tgz.substr(0, tgz.size() / 2);
  // Half a stream has to fail even when the sender says it is complete.
  for (bool complete : {false, true}) {
    fs::remove_all(dest());
    auto r = PushAll(dest(), half, 4096, {}, complete);
    ASSERT_FALSE(r.ok()) << complete;
    // The error's type marks a broken stream, so callers need not compare message texts.
    EXPECT_NE(r.status.error().As<ReadFailure>(), nullptr) << Message(r);
  }
  // Damage inside stored (incompressible) data leaves the tar readable; the gzip check finds it.
  std::string damaged = tgz;
  // Inverting is sure to change each byte, whatever its value; writing a fixed value might not.
  for (size_t i = tgz.size() / 2; i < tgz.size() / 2 + 16; i++) damaged[i] = static_cast<char>(~damaged[i]);
  fs::remove_all(dest());
  auto r = PushAll(dest(), damaged, 4096);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(Message(r).find("压缩数据已损坏"), std::string::npos) << Message(r);
  EXPECT_NE(r.status.error().As<ReadFailure>(), nullptr);
  // A stream whose gzip trailer is missing is incomplete even when the tar inside has ended.
  fs::remove_all(dest());
  // The gzip trailer is 8 bytes, a checksum and then the length; cutting 4 leaves the checksum but
  // loses the length.
  auto cut = PushAll(dest(), tgz.substr(0, tgz.size() - 4), 4096);
  EXPECT_FALSE(cut.ok());
}

TEST_F(ZipTest, StatedSizeOverALimitIsRefusedBeforeTheDataArrives) {
  // Only the header and a little data come: a reader that waited for the data would see a
  // truncated archive instead.
  std::string tar = Build({File("first", "1"), File("big", std::string(5000, 'b'))}, Format::kTar);
  // Three blocks of 512 hold the header of "first", its padded data and the header of "big"; then
  // come 100 of the 5000 bytes that header states.
  const std::string head = tar.substr(0, 3 * 512 + 100);
  ExtractOptions perFile;
  perFile.MaxFileBytes = 4000;
  ExtractOptions total;
  total.MaxTotalBytes = 4000;
  for (const auto& [opt, message] : {std::pair{perFile, "ZIP 内单文件超过体积限制"}, std::pair{total, "ZIP 解压总体积超过安全上限"}}) {
    fs::remove_all(dest());
    auto r = PushAll(dest(), head, 512, opt);
    // PushAll reports the stream as complete here, so without the early check the message would be
    // about the missing data instead of the limit.
    EXPECT_EQ(Message(r), message);
    EXPECT_EQ(Written(), std::vector<std::string>{"first"});
  }
}

// Whole segments are compared, so "..b" and "..." are ordinary names. Names with backslashes have
// to be converted before this check can judge them.
TEST(ZipNames, ParentSegment) {
  EXPECT_TRUE(hasParentSegment(".."));
  EXPECT_TRUE(hasParentSegment("a/../b"));
  EXPECT_TRUE(hasParentSegment("a/.."));
  EXPECT_FALSE(hasParentSegment("a/..b/c"));
  EXPECT_FALSE(hasParentSegment("..."));
  EXPECT_FALSE(hasParentSegment("a\\..\\b"));  // only "/" separates here
}

}  // namespace
}  // namespace velmora::ziputil
