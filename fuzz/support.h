// What the fuzz targets share: a property check that aborts with its reason, a reader that
// splits one input into several values, and a scratch folder for targets that need files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::fuzz {

// Aborts (a finding for libFuzzer, a crash for the unit test) when a property does not hold.
[[noreturn]] void CheckFailed(const char* expr, const char* file, int line, std::string_view detail);
#define FUZZ_CHECK(cond, detail)                                                   \
  do {                                                                             \
    if (!(cond)) ::velmora::fuzz::CheckFailed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// Takes an input apart front to back; past the end every read gives zero or empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(reinterpret_cast<const char*>(data)), n_(size) {}
  uint8_t Byte();
  // Up to max bytes, ended early by a NUL byte (which is consumed).
  std::string_view Text(size_t max);
  std::string_view Rest();
  bool Empty() const { return n_ == 0; }

 private:
  const char* p_;
  size_t n_;
};

// A folder of its own for this process (made on first use under the temporary folder, removed at
// exit); Fresh gives an empty subfolder of it, emptied again on the next call with the same name.
const std::filesystem::path& ScratchRoot();
std::filesystem::path Fresh(std::string_view name);

}  // namespace velmora::fuzz

namespace velmora::fuzz {

// Loopback traffic for targets that drive a real socket: a connected TCP socket to
// 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// Sends data while reading whatever the peer answers meanwhile (so that neither side blocks on a
// full buffer), then ends the sending side and reads until the peer closes. False when the peer
// kept the connection open for `limit_sec` without a byte.
bool Exchange(int fd, std::string_view data, std::string& answer, int limit_sec);

}  // namespace velmora::fuzz
