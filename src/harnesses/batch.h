// Command lines for tools that are batch files (.cmd/.bat), which only the command interpreter
// (cmd.exe) can run. The interpreter re-parses its command line, so every argument is quoted and
// escaped so that it arrives literally, and a file whose path or arguments cannot be made safe is
// refused. These are pure functions over a start description; systems without batch files never
// call them when starting a tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::harnesses {

inline constexpr const char* kBatchRefusal =
    "cmd.exe cannot run a batch file with quotes in path or control characters in arguments";

// What the caller prepared for starting a process.
struct StartDescription {
  std::string path;                       // the file to run
  std::vector<std::string> args;          // args[0] is the program name
  std::string rawCmdLine;                 // when set, handed to the system as the whole command line
  std::optional<std::string> pendingErr;  // when set, starting fails with it
};

// Rewrites a batch-file start to run through the interpreter; other programs pass unchanged.
void configureBatchCommand(StartDescription& d);
// Same, with the interpreter given (for callers that already looked it up).
void configureBatchCommand(StartDescription& d, const std::string& interpreter);
struct BatchCmdLine {
  std::string text;
  std::optional<std::string> err;
};
BatchCmdLine buildBatchCmdLine(const std::string& batchPath, const std::vector<std::string>& args);
void quoteBatchArg(std::string& b, std::string_view arg);
// ComSpec when it is an absolute path to cmd.exe, else SystemRoot (or C:\Windows)\System32\cmd.exe.
std::string comSpecPath();
std::string comSpecPathFrom(const std::string& comSpec, const std::string& systemRoot);
// Extension of the last path element ("\" and "/" both separate), dot included; "" when none.
std::string windowsExt(std::string_view path);

}  // namespace velmora::harnesses
