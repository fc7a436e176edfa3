/*
 * Plays several starts of the program inside one test process, each with an id and a runtime
 * folder under a TempDir. Acquire yields either the primary, which holds the lock and takes
 * messages once Serve has a sink, or a secondary, whose Forward sends its arguments to the
 * primary's Unix socket. Deliveries land in Received, so the tests poll size() before they look at
 * got. The closing tests check the message format's limits and the folder's mode without any
 * instance.
 */
#include "desktop/instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "support/tempdir.h"
#include "support/wait.h"

namespace velmora::desktop {
namespace {

using testing::TempDir;
using testing::WaitFor;

TEST(InstanceID, IsTheDigestOfTheDataRoot) {
  std::string a = InstanceID("/home/ann/.local/share/velmora-client");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(a.rfind("app.velmora.client.", 0), 0u);
  std::string hex = a.substr(std::string("app.velmora.client.").size());
  ASSERT_EQ(hex.size(), 12u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, InstanceID("/home/ann/.local/share/velmora-client"));
  EXPECT_NE(a, InstanceID("/home/ann/other-root"));
}

// Keeps one entry per delivery, in order of arrival. The mutex lets the sink run on another thread
// while the test polls size().
struct Received {
  std::mutex mu;
  std::vector<std::vector<std::string>> got;
  std::function<void(std::vector<std::string>)> sink() {
    return [this](std::vector<std::string> a) {
      std::lock_guard<std::mutex> l(mu);
      got.push_back(std::move(a));
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return got.size();
  }
};

// Also in a runtime folder so deep that its socket path does not fit a socket address.
TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndAnotherRootRunsBeside) {
  TempDir dir;
  // The two folder names and their slashes add 122 characters, more than the 108 bytes Linux gives
  // sun_path, even before the socket's own name.
  std::string deep = (dir.path() / std::string(60, 'd') / std::string(60, 'e')).string();
  std::filesystem::create_directories(deep);
  for (const std::string& where : {dir.path().string(), deep}) {
    SCOPED_TRACE(where);
    auto first = SingleInstance::Acquire("app.velmora.client.aaaaaaaaaaaa", where);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE((*first)->primary());
    Received rx;
    (*first)->Serve(rx.sink());

    // Both starts share this process, so the lock has to exclude a second holder within it too;
    // POSIX record locks, which belong to the process, would let both in.
    auto second = SingleInstance::Acquire("app.velmora.client.aaaaaaaaaaaa", where);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_FALSE((*second)->primary());
    // Arguments arrive as given: blanks, quotes and line breaks are data, not syntax.
    std::vector<std::string> args = {"--autostart", "velmora://studio?x=\"a b\"\n$HOME", ""};
    ASSERT_TRUE((*second)->Forward(args));
    ASSERT_TRUE(WaitFor([&] { return rx.size() == 1; }, std::chrono::seconds(5)));
    // Reading got without the mutex works because size() has already seen the one expected
    // delivery under it. The comparison also requires the empty third argument to arrive.
    EXPECT_EQ(rx.got[0], args);
    EXPECT_TRUE(std::filesystem::exists((*first)->socketPath()));

    // The first instance still holds its lock here, so locks in one folder must be separate for
    // each id.
    auto other = SingleInstance::Acquire("app.velmora.client.bbbbbbbbbbbb", where);
    ASSERT_TRUE(other);
    EXPECT_TRUE((*other)->primary());
  }
}

TEST(SingleInstance, RecoversFromWhatACrashedInstanceLeft) {
  TempDir dir;
  std::string id = "app.velmora.client.cccccccccccc";
  // A socket file with no listener and a lock file nobody holds.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = (dir.path() / (id + ".sock")).string();
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  // bind creates the socket file and close does not remove it. The path stays taken, and a plain
  // bind to it would fail with EADDRINUSE.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
  dir.Write(id + ".lock", "");

  auto si = SingleInstance::Acquire(id, dir.path().string());
  ASSERT_TRUE(si);
  ASSERT_TRUE((*si)->primary());
  Received rx;
  (*si)->Serve(rx.sink());
  auto next = SingleInstance::Acquire(id, dir.path().string());
  ASSERT_TRUE(next);
  // Being primary is not enough: a delivery shows that a live listener has replaced the dead
  // socket file.
  ASSERT_TRUE((*next)->Forward({"velmora://auth"}));
  EXPECT_TRUE(WaitFor([&] { return rx.size() == 1; }, std::chrono::seconds(5)));
}

TEST(SingleInstance, AnUnreachableHolderEndsTheWaitAndTheLockFreesWithItsHolder) {
  TempDir dir;
  std::string id = "app.velmora.client.dddddddddddd";
  auto holder = SingleInstance::Acquire(id, dir.path().string());
  ASSERT_TRUE(holder);
  ::unlink((*holder)->socketPath().c_str());  // holds the lock but cannot be reached
  auto second = SingleInstance::Acquire(id, dir.path().string());
  ASSERT_TRUE(second);
  ASSERT_FALSE((*second)->primary());
  EXPECT_FALSE((*second)->Forward({"x"}, 200));

  // A restart waits for the lock instead of handing over.
  std::thread release([&] {
    // The delay lets Acquire below meet a held lock first, so that its wait is tested and not just
    // a free lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Destroys the instance inside the result, which releases the lock; the result object itself
    // stays.
    holder->reset();
  });
  auto restarted = SingleInstance::Acquire(id, dir.path().string(), 5000);
  // Joined before the assertions, since a failing ASSERT returns at once and destroying a joinable
  // std::thread terminates the process.
  release.join();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE((*restarted)->primary());
}

TEST(SingleInstance, TheListenerDropsMalformedAndOversizedMessagesAndKeepsServing) {
  TempDir dir;
  std::string id = "app.velmora.client.eeeeeeeeeeee";
  auto si = SingleInstance::Acquire(id, dir.path().string());
  ASSERT_TRUE(si);
  Received rx;
  (*si)->Serve(rx.sink());
  auto raw = [&](const std::string& msg) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", (*si)->socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    size_t off = 0;
    while (off < msg.size()) {
      // send may take only part of the message, hence the offset. MSG_NOSIGNAL turns a closed peer
      // into an error return; otherwise SIGPIPE would end the test process.
      ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the listener hung up on an oversized message
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char b[8];
    // Reads until the listener closes the connection or it fails, so one bad message is finished
    // with before the next is sent.
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
    ::close(fd);
  };
  raw("hello");
  // The argument alone uses up kMaxForwardBytes, so the header and framing push the message over
  // the limit.
  raw(EncodeForward({std::string(kMaxForwardBytes, 'x')}));
  raw(std::string("VELMORA1\nno terminator"));
  auto next = SingleInstance::Acquire(id, dir.path().string());
  ASSERT_TRUE((*next)->Forward({"velmora://ok"}));
  ASSERT_TRUE(WaitFor([&] { return rx.size() == 1; }, std::chrono::seconds(5)));
  // The good message being the first entry shows that none of the three bad ones reached the sink.
  EXPECT_EQ(rx.got[0], std::vector<std::string>{"velmora://ok"});
}

TEST(DecodeForward, RefusesWhatIsNotAWholeMessage) {
  // An empty list is a valid message and must stay distinct from a refused one.
  EXPECT_EQ(*DecodeForward(EncodeForward({})), std::vector<std::string>{});
  EXPECT_FALSE(DecodeForward("VELMORA2\n"));
  EXPECT_FALSE(DecodeForward("VELMORA1\nabc"));
  std::vector<std::string> many(kMaxForwardArgs + 1, "a");
  EXPECT_FALSE(DecodeForward(EncodeForward(many)));
  // Dropping one element leaves exactly kMaxForwardArgs, which is still accepted: the limit is
  // inclusive.
  many.pop_back();
  EXPECT_EQ(DecodeForward(EncodeForward(many))->size(), kMaxForwardArgs);
}

TEST(RuntimeDir, IsPrivateToTheUser) {
  TempDir dir;
  testing::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().string());
  ASSERT_EQ(::mkdir((dir.path() / "velmora").c_str(), 0755), 0);  // left open by someone
  auto rd = RuntimeDir();
  ASSERT_TRUE(rd) << rd.error().message();
  EXPECT_EQ(*rd, (dir.path() / "velmora").string());
  struct stat st{};
  ASSERT_EQ(::stat(rd->c_str(), &st), 0);
  // The folder already existed with wider permissions, so RuntimeDir has to tighten it, not just
  // create it. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace velmora::desktop
