// Desktop mode of the process entry: the checks that come before the back end boots (a display,
// another instance for the same data root, the window-shell module) and the run of the shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/velmora/entry.h"
#include "desktop/instance.h"
#include "desktop/shell.h"

namespace velmora::cmd {

struct DesktopStart {
  int exit = -1;  // >= 0: end the process now with this status (handed over, or no web view)
  std::unique_ptr<desktop::Shell> shell;  // null (with exit < 0): run in browser mode
  std::unique_ptr<desktop::SingleInstance> instance;
};

// `argv` are the arguments after the program path, forwarded as they are to a running instance.
DesktopStart PrepareDesktop(const std::vector<std::string>& argv);

// Listens, runs the shell until the user quits, then ends the back end: cancels `ctx` through
// `release`, waits for the server and runs the shut-down action. Returns the exit status.
int RunDesktop(DesktopStart& d, const Args& a, Backend& backend, const base::Context& ctx,
               const std::function<void()>& release);

}  // namespace velmora::cmd
