/*
 * Elects one process per id by a file lock and lets the others pass it their arguments over a
 * socket. Acquire takes the lock and, if it wins, binds the socket; the owner then calls Serve,
 * whose thread runs loop and handle, while a loser calls Forward. Both ends check the peer's user
 * id, and the sender marks the end of its message by shutting down its write side. The destructor
 * stops the thread before closing the descriptors it polls.
 */
#include "desktop/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/ids.h"

namespace velmora::desktop {

namespace {

constexpr char kHeader[] = "VELMORA1\n";

base::Error sysErr(const std::string& what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

bool fillAddr(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof(*a));
  a->sun_family = AF_UNIX;
  // An equal length is refused too: the zeroed last byte must stay as terminator.
  if (path.size() >= sizeof(a->sun_path)) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

void setTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // would end the process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until end of stream or `cap` + 1 bytes; false on an error or time-out.
bool readUpTo(int fd, size_t cap, std::string* out) {
  char buf[4096];
  // Exactly cap bytes still read on, so a longer message ends above cap and DecodeForward can
  // reject it by size.
  while (out->size() <= cap) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The string is hashed as given, so two spellings of one folder yield two ids.
std::string InstanceID(const std::string& dataRoot) {
  return "app.velmora.client." + base::Sha256Hex(dataRoot).substr(0, 12);
}

base::Result<std::string> RuntimeDir() {
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  if (xdg && xdg[0] == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
    dir = std::string(xdg) + "/velmora";
  } else {
    dir = "/tmp/velmora-" + std::to_string(getuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(sysErr("创建运行目录失败"));
  // lstat, not stat: mkdir accepts an existing name, and a symlink there must fail the S_ISDIR
  // test below.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(sysErr("读取运行目录失败"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return base::Fail(base::Errorf("运行目录 {} 不属于当前用户", dir));
  }
  // Mode 0755 gives 055 here and is tightened to 0700; 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(sysErr("设置运行目录权限失败"));
  }
  return dir;
}

std::string EncodeForward(const std::vector<std::string>& args) {
  std::string out = kHeader;
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

base::Result<std::vector<std::string>> DecodeForward(const std::string& msg) {
  // Drops the literal's own NUL, leaving 9 bytes. {"a", ""} encodes as 12 bytes: the header, a,
  // NUL, NUL. The lone NUL decodes to an empty argument, and a bare header to an empty list.
  const size_t hl = sizeof(kHeader) - 1;
  if (msg.size() > kMaxForwardBytes) return base::Fail("hand-over too large");
  if (msg.compare(0, hl, kHeader) != 0) return base::Fail("hand-over without header");
  std::vector<std::string> out;
  size_t pos = hl;
  while (pos < msg.size()) {
    size_t end = msg.find('\0', pos);
    if (end == std::string::npos) return base::Fail("hand-over argument without terminator");
    if (out.size() == kMaxForwardArgs) return base::Fail("hand-over with too many arguments");
    out.push_back(msg.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                      const std::string& dir, int waitMs) {
  // A failing return destroys si, and its destructor closes what was opened so far, which also
  // frees the lock.
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->sock_path_ = dir + "/" + id + ".sock";
  si->sock_addr_ = si->sock_path_;
  std::string lockPath = dir + "/" + id + ".lock";
  sockaddr_un addr{};
  if (!fillAddr(si->sock_addr_, &addr)) {
    si->dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (si->dir_fd_ < 0) return base::Fail(sysErr("打开运行目录失败"));
    si->sock_addr_ = "/proc/self/fd/" + std::to_string(si->dir_fd_) + "/" + id + ".sock";
    if (!fillAddr(si->sock_addr_, &addr)) return base::Fail("单实例套接字路径过长：" + si->sock_path_);
  }
  si->lock_fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (si->lock_fd_ < 0) return base::Fail(sysErr("打开单实例锁失败"));
  // The lock dies with its process, so a crashed instance never leaves it held.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // A waitMs of 0 gives up on the first refusal; 120 tries at about 0, 50, 100 and 150 ms.
  while (::flock(si->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(sysErr("获取单实例锁失败"));
    if (std::chrono::steady_clock::now() >= deadline) return si;  // secondary
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  si->primary_ = true;
  // Whatever socket file is there was left by a process that no longer holds the lock.
  ::unlink(si->sock_path_.c_str());
  si->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (si->listen_fd_ < 0) return base::Fail(sysErr("创建单实例套接字失败"));
  if (::bind(si->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(si->listen_fd_, 8) != 0) {
    return base::Fail(sysErr("监听单实例套接字失败"));
  }
  ::chmod(si->sock_path_.c_str(), 0600);
  return si;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char b = 1;
    ssize_t n = ::write(wake_[1], &b, 1);
    (void)n;
    thread_.join();
  }
  for (int fd : {wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  // Only the lock holder has listen_fd_, so a secondary never removes the primary's socket. The
  // unlink comes before the lock is given up, else it could delete a successor's new socket.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(sock_path_.c_str());
  }
  // The lock file stays: removing it could leave two processes holding locks on different files of
  // the same name.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

base::Status SingleInstance::Forward(const std::vector<std::string>& args, int waitMs) {
  std::string msg = EncodeForward(args);
  if (msg.size() > kMaxForwardBytes || args.size() > kMaxForwardArgs) return base::Fail("启动参数过长");
  sockaddr_un addr{};
  fillAddr(sock_addr_, &addr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(sysErr("创建单实例套接字失败"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    ::close(fd);
    fd = -1;
    // The running instance may have taken the lock and not yet be listening.
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail("无法连接正在运行的Velmora工作台");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!peerIsUs(fd)) return base::Fail("单实例套接字属于其他用户");
  setTimeout(fd, 5000);
  // The shutdown that follows gives the listener its end of stream; without it handle would time
  // out and close with no reply.
  if (!writeAll(fd, msg)) return base::Fail(sysErr("发送启动参数失败"));
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  // The reply counts only at end of stream, which comes when loop closes the descriptor, after the
  // callback has returned.
  if (!readUpTo(fd, 16, &reply) || reply != "ok\n") return base::Fail("正在运行的Velmora工作台没有应答");
  return {};
}

void SingleInstance::Serve(std::function<void(std::vector<std::string>)> onArgs) {
  if (!primary_ || thread_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  // Stored before the thread starts, so the thread needs no lock to read it.
  on_args_ = std::move(onArgs);
  thread_ = std::thread([this] { loop(); });
}

void SingleInstance::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake byte is tested first, so shutdown wins over waiting connections.
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void SingleInstance::handle(int fd) {
  if (!peerIsUs(fd)) return;
  // A peer that never finishes its message cannot hold the listener for long.
  setTimeout(fd, 2000);
  std::string msg;
  if (!readUpTo(fd, kMaxForwardBytes, &msg)) return;
  auto args = DecodeForward(msg);
  // A malformed message gets no reply, which Forward reports as a failure.
  if (!args) return;
  (void)writeAll(fd, "ok\n");
  if (on_args_) on_args_(std::move(*args));
}

}  // namespace velmora::desktop
