// Putting a new executable in place of the running one, and the file steps around it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmora::updater {

// Whether path lies in folder or is the folder itself (both cleaned; "/" separators).
bool isWithinDir(const std::string& folder, const std::string& path);
// Copies source over target (created or truncated with perm); the close error counts.
base::Status copyFile(const std::string& source, const std::string& target, unsigned perm);

// How ReplaceExecutable waits between its attempts (tests shorten it).
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Copies staged to a new name beside exe (0755), keeps the old file as exe.old (else
// exe.old.<pid>[.<n>], four attempts) for a rollback, then renames the new file over exe. Any
// failure leaves exe as it was. Errors: "替换程序失败：" + the cause.
base::Status ReplaceExecutable(const std::string& exe, const std::string& staged, const SleepFn& sleep = {});

// Removes exe.old and every exe.old.* file beside exe (no folders); errors are ignored.
void CleanupOld(const std::string& exe);

}  // namespace velmora::updater
