/*
 * Checks the base library that the rest of the program builds on: error passing, cancellation,
 * queues and tasks, time stamps, ids, file handling and embedded files. The tests share no state
 * and can run in any order. Those that touch the disk work in temporary folders and list the
 * folder afterwards, because a stray temporary or backup counts as a failure just as wrong content
 * does. The small helpers ahead of the tests either give the error macros something to pass
 * through or read names and permission bits back from disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/embedfs.h"
#include "base/error.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/task.h"
#include "base/timeutil.h"
#include "support/file_size_limit.h"
#include "support/tempdir.h"

namespace velmora::embedded {
const base::EmbeddedFS& testfixture();
}

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

Result<int> half(int x) {
  if (x % 2) return Fail(InvalidArgument("odd"));
  return x / 2;
}
// VTRY yields the value or returns the error from the enclosing function. For 8 the steps are 4
// and 2; for 6 the first half is 3, and the second call fails with "odd".
Result<int> quarter(int x) {
  int h = VTRY(half(x));
  return VTRY(half(h));
}
// Here the value is dropped and only a failure matters, which passes from a Result<int> into a
// plain Status.
Status check(int x) {
  VTRY(half(x));
  return Ok();
}

TEST(Error, TryAndWrap) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_FALSE(check(3));
  // Prefix changes only the text: the kind and the code of the inner error must survive, since
  // callers decide by them.
  Error e = Error::Prefix("无法连接网站：", Error("timeout", ErrorKind::kNetwork, "net"));
  EXPECT_EQ(e.message(), "无法连接网站：timeout");
  EXPECT_TRUE(e.Is(ErrorKind::kNetwork));
  EXPECT_EQ(e.AnyCode(), "net");
  struct Payload { int status; };
  Error p = Error("x").WithPayload(Payload{404});
  // The payload hangs on the inner error, and As finds it by type through the wrapper.
  Error w = Error::Wrap("outer", p);
  ASSERT_NE(w.As<Payload>(), nullptr);
  EXPECT_EQ(w.As<Payload>()->status, 404);
}

TEST(Context, CancelPropagatesAndDeadlines) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, ccancel] = WithTimeout(parent, 10s);
  EXPECT_FALSE(child.Done());
  // Cancels the parent while the main thread sleeps on the child. Sleep returns false when
  // interrupted, and the 2 s bound shows that it did not wait out its 5 s.
  std::thread t([c = cancel] { std::this_thread::sleep_for(20ms); c(); });
  auto start = Clock::now();
  EXPECT_FALSE(Sleep(child, 5s));
  EXPECT_LT(Clock::now() - start, 2s);
  t.join();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCancelled));

  auto [dl, dcancel] = WithTimeout(Context::Background(), 10ms);
  dl.Wait();
  EXPECT_TRUE(dl.Err()->Is(ErrorKind::kDeadlineExceeded));
  auto [late, lcancel] = WithCancel(dl);  // derived from a finished parent
  EXPECT_TRUE(late.Done());
  // These contexts have all ended already, so this also runs the cancel functions after the end.
  ccancel();
  dcancel();
  lcancel();
}

// A long-lived parent (the server's request root) sees thousands of children come and go; the
// ones still running when it is cancelled are cancelled too, whatever was swept in between.
TEST(Context, CancelReachesLiveChildrenAmongManyGone) {
  auto [root, cancel] = WithCancel(Context::Background());
  std::vector<std::pair<Context, CancelFunc>> live;
  for (int i = 0; i < 5000; ++i) {
    auto gone = WithCancel(root);  // ends at once, like a quick request
    // Keeps the children made at i = 0, 97, 194 up to 4947, 52 in all, spread among the 5000 that
    // are dropped.
    if (i % 97 == 0) live.push_back(WithCancel(root));
  }
  for (const auto& [c, f] : live) EXPECT_FALSE(c.Done());
  cancel();
  for (const auto& [c, f] : live) EXPECT_TRUE(c.Done());
}

TEST(Tasks, QueueRefusesWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  // The time limit ends the third Pop, which would otherwise wait on an empty queue.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_EQ(*q.Pop(ctx), 1);
  EXPECT_EQ(*q.Pop(ctx), 2);
  EXPECT_FALSE(q.Pop(ctx));
  cancel();
  WaitGroup wg;
  wg.Add(1);
  // Done comes before the throw so that the wait can finish. The exception has to be stopped
  // inside Go, because one that leaves a thread's function ends the process.
  Go([&] { wg.Done(); throw std::runtime_error("boom"); }, "test");
  EXPECT_TRUE(wg.WaitFor(2s));
}

TEST(Time, NowFormat) {
  // The number of fraction digits varies from one stamp to the next, so several are sampled.
  for (int i = 0; i < 50; ++i) {
    std::string n = Now();
    // Whole seconds take 20 characters, as in 2024-05-06T07:08:09Z; a point and up to nine digits
    // bring that to 30.
    ASSERT_GE(n.size(), 20u);
    EXPECT_EQ(n[4], '-');
    EXPECT_EQ(n[10], 'T');
    EXPECT_EQ(n.back(), 'Z');
    if (n.size() > 20) {
      EXPECT_EQ(n[19], '.');
      EXPECT_LE(n.size(), 30u);
      EXPECT_NE(n[n.size() - 2], '0') << n;  // trailing zeros dropped
    }
  }
  auto t = ParseRFC3339("2024-05-06T07:08:09.120Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-05-06T07:08:09.12Z");
  // The offset is applied and the result written in UTC: 09:08:09 at +02:00 becomes 07:08:09Z.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2024-05-06T09:08:09+02:00")), "2024-05-06T07:08:09Z");
  EXPECT_FALSE(ParseRFC3339("2024-05-06 junk"));
  // The clock counts nanoseconds: stamps beyond its range are refused, never wrapped around.
  EXPECT_TRUE(ParseRFC3339("2262-01-01T00:00:00Z"));
  // Signed 64-bit nanoseconds around 1970 reach from 1677 to 2262, so the first two lie above the
  // range and the last one below it.
  for (const char* far : {"4052-01-02T03:04:05Z", "9999-12-31T23:59:59Z", "1000-01-01T00:00:00+01:00"}) {
    EXPECT_FALSE(ParseRFC3339(far)) << far;
  }
}

TEST(Ids, NewIDShape) {
  std::string id = NewID("run");
  // The prefix with its underscore takes 4, the date and time 15, a second underscore 1 and the
  // random hex digits 12. That puts the T at 4 + 8 = 12 and the second underscore at 19.
  ASSERT_EQ(id.size(), 4 + 15 + 1 + 12u) << id;
  EXPECT_EQ(id.substr(0, 4), "run_");
  EXPECT_EQ(id[12], 'T');
  EXPECT_EQ(id[19], '_');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 20), std::string::npos);
  EXPECT_NE(NewID("x"), NewID("x"));
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  std::string out;
  ASSERT_TRUE(Base64Decode(Base64Encode("hello!?"), &out));
  EXPECT_EQ(out, "hello!?");
  EXPECT_FALSE(Base64Decode("@@@", &out));
  // The published SHA-256 test vector for "abc".
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Files, SafeJoinRefusesEscapes) {
  struct Case { std::string rel; bool ok; } cases[] = {
      {"a/b.png", true}, {"./a", true}, {"a/../../x", false}, {"..", false}, {"/etc/passwd", false},
      {"a\\..\\..\\x", false}, {"C:/x", false}, {"a\0b", false}, {"a\nb", false}, {"", false},
  };
  // The literal in the table stops at its zero byte and would arrive as a plain "a", a valid name.
  // Giving the length keeps all three bytes; the index must follow if cases are added before it.
  cases[7].rel = std::string("a\0b", 3);
  for (auto& c : cases) {
    auto r = SafeJoin("/root", c.rel);
    EXPECT_EQ(r.has_value(), c.ok) << c.rel;
    if (r) {
      EXPECT_TRUE(IsWithinOrEqual("/root", *r));
    }
  }
  EXPECT_FALSE(ValidFileName("a/b"));
  EXPECT_FALSE(ValidFileName(std::string("a\x01", 2)));
  EXPECT_TRUE(ValidFileName("作品.png"));
  // "/rootx/a" starts with the text "/root" but is not inside that folder, so comparing strings
  // alone would be wrong.
  EXPECT_FALSE(IsWithinOrEqual("/root", "/rootx/a"));
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Files, WriteFileAtomicLeavesOnlyTheFileUnlessABackupIsAsked) {
  testing::TempDir dir;
  // The folder "sub" does not exist yet; the first write has to create it.
  auto p = dir.path() / "sub" / "picture.png";
  ASSERT_TRUE(WriteFileAtomic(p, ""));
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(namesIn(p.parent_path()), std::vector<std::string>{"picture.png"});  // no backup, no temporary

  auto s = dir.path() / "settings.json";
  const AtomicWriteOptions settingsWrite{.backup = true, .mode = 0600};
  ASSERT_TRUE(WriteFileAtomic(s, "one", settingsWrite));
  EXPECT_FALSE(fs::exists(s.string() + ".bak"));  // nothing to back up yet
  // Plants an earlier backup with other content and wider permissions, which the next write must
  // replace in both respects.
  ASSERT_TRUE(WriteFileAtomic(s.string() + ".bak", "old loose backup"));
  ::chmod((s.string() + ".bak").c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(s, "two", settingsWrite));
  EXPECT_EQ(*ReadFile(s), "two");
  EXPECT_EQ(*ReadFile(s.string() + ".bak"), "one");
  EXPECT_EQ(modeOf(s), 0600u);
  EXPECT_EQ(modeOf(s.string() + ".bak"), 0600u);  // a looser earlier backup is not kept
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"settings.json", "settings.json.bak", "sub"}));
  EXPECT_FALSE(WriteFileAtomic("", "x"));
  // The file holds three bytes, one over the limit; it is refused, not cut short.
  EXPECT_FALSE(ReadFileLimited(p, 2));
}

TEST(Files, AFailedAtomicWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto p = dir.path() / "note.md";
  ASSERT_TRUE(WriteFileAtomic(p, "earlier content"));
  {
    // The limit holds only within this block. 64 KiB crosses it partway, so the write fails with a
    // temporary already begun.
    testing::FileSizeLimit limit(4096);
    auto st = WriteFileAtomic(p, std::string(64 * 1024, 'x'), {.backup = true});
    EXPECT_FALSE(st);
  }
  EXPECT_EQ(*ReadFile(p), "earlier content");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"note.md"});

  // A rename that cannot happen (a folder in the way) removes the temporary too.
  fs::create_directories(dir.path() / "taken" / "inner");
  // A file cannot be renamed over a folder that has something in it.
  EXPECT_FALSE(WriteFileAtomic(dir.path() / "taken", "x"));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"note.md", "taken"}));
}

TEST(Files, StaleTemporariesOfOurOwnPatternAreRemovedOnlyWhenOld) {
  testing::TempDir dir;
  struct Case {
    const char* rel;
    bool old;
    bool removed;
  } cases[] = {
      {"settings.json.tmp-0a1b2c3d", true, true},
      {"notes/.Note.md.tmp-deadbeef", true, true},
      {"notes/deep/.x.canvas.tmp-00000000", true, true},
      {".hidden/.y.md.tmp-12345678", true, true},
      {"notes/.Fresh.md.tmp-deadbeef", false, false},  // may be a write in progress
      {"notes/Note.md", true, false},
      {"notes/report.tmp-1", true, false},              // not eight hex digits
      {"notes/.Note.md.tmp-DEADBEEF", true, false},     // ours are lower case
      {"notes/.Note.md.tmp-deadbeef0", true, false},
      {"notes/.tmp-deadbeef", true, false},             // no name before the mark
      {"notes/Note.md.tmp-deadbeef.md", true, false},
  };
  // Two hours is well past the ten minutes given to the sweeps below.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& c : cases) {
    auto f = dir.Write(c.rel, "x");
    if (c.old) fs::last_write_time(f, past);
  }
  // A link with our name is not a temporary of ours; neither is what it points to touched.
  fs::create_symlink(dir.path() / "notes" / "Note.md", dir.path() / "notes" / ".l.md.tmp-abcdef01");
  testing::TempDir outside;
  auto outsideTemp = outside.Write(".o.md.tmp-abcdef01", "x");
  fs::last_write_time(outsideTemp, past);
  fs::create_directory_symlink(outside.path(), dir.path() / "notes" / "linked");

  // The order of the two sweeps matters: this one takes only notes/.Note.md.tmp-deadbeef, which
  // leaves three for the recursive one, in the root, in notes/deep and in .hidden.
  EXPECT_EQ(RemoveStaleTemps(dir.path() / "notes", std::chrono::minutes(10), false), 1);  // only the top level
  EXPECT_EQ(RemoveStaleTemps(dir.path(), std::chrono::minutes(10), true), 3);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.rel), !c.removed) << c.rel;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "notes" / ".l.md.tmp-abcdef01"));
  EXPECT_TRUE(fs::exists(outsideTemp));  // reached only through a link
}

TEST(EmbeddedFS, ListsAndReadsInOrder) {
  const auto& e = velmora::embedded::testfixture();
  ASSERT_EQ(e.Files().size(), 3u);
  EXPECT_EQ(e.Files()[0].path, "a.txt");
  EXPECT_EQ(*e.Read("a.txt"), "hello embedded\n");
  EXPECT_EQ(e.Read("sub/c.bin")->size(), 9u);
  EXPECT_FALSE(e.Read("sub"));
  EXPECT_TRUE(e.IsDir("sub"));
  // One level is listed at a time, and folders are marked by a trailing slash.
  EXPECT_EQ(e.ReadDir(""), (std::vector<std::string>{"a.txt", "sub/"}));
  // Sub makes the folder the new root, so paths inside it lose the "sub/" part.
  EXPECT_EQ(*e.Sub("sub").Read("b.json"), "{\"k\":1}");
}

// Copies on disk are compared through the digests the build wrote; a wrong digest would rewrite
// (or keep) files for good.
TEST(EmbeddedFS, BuildDigestsMatchTheBytes) {
  const auto& e = velmora::embedded::testfixture();
  for (const auto& f : e.Files()) EXPECT_EQ(f.sha256, Sha256Hex(f.data)) << f.path;
  EXPECT_EQ(e.Sub("sub").Files()[0].sha256, Sha256Hex(e.Sub("sub").Files()[0].data));

  const EmbeddedFile built = e.Files()[0];  // "hello embedded\n", with its digest
  // The same file without a digest: SameBytes must give the same answers whether or not one is
  // there.
  const EmbeddedFile bare{built.path, built.data};
  struct Case {
    std::string bytes;
    bool same;
  } cases[] = {
      {"hello embedded\n", true},
      {"hello embedded!\n", false},  // longer
      {"hello embedded\r", false},   // same size, last byte differs
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(built.SameBytes(c.bytes), c.same) << c.bytes;
    EXPECT_EQ(bare.SameBytes(c.bytes), c.same) << c.bytes;
  }
}

}  // namespace
}  // namespace velmora::base
