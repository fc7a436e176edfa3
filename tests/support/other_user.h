// Runs a client program as another user of the machine (uid and gid 65534, no groups) through
// setpriv: for tests of what such a user can reach. Needs root; SkipWithoutOtherUser says why a
// test cannot run here.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace velmora::testing {

inline constexpr unsigned kOtherUid = 65534;

// Empty when RunAsOtherUser works on this machine, else the reason (for GTEST_SKIP).
std::string SkipWithoutOtherUser();
// Runs argv (argv[0] a program on PATH) as the other user, with a time limit of 30 s.
platform::ProcessResult RunAsOtherUser(const std::vector<std::string>& argv);
// curl as the other user against url (loopback only): the answer's head and body as curl printed
// them (-i), empty when it got none. No configuration file, no proxy.
platform::ProcessResult CurlAsOtherUser(const std::string& url, const std::vector<std::string>& extra = {});

}  // namespace velmora::testing
