// Fatal-crash output: signal handlers for the crashing signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) that write the signal and a backtrace to the crash file with write(2) only, then let
// the signal take its default course. The next start reads and reports the file.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

// Creates the file's folder, creates or truncates the file (mode 0600) and makes it the
// destination of the crash output. A blank path does nothing.
base::Status SetupCrashOutput(const std::string& path);

// The current thread's stack as text, one frame per line (for logs and error reports).
std::string CurrentStack(int skip = 1);

}  // namespace velmora::platform
