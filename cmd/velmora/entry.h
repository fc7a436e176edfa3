// The process entry's pieces, kept apart from main() so that they can be tested: the command
// line, the browser-mode flags, the back-end boot with its shut-down action and the job-event
// forwarding it wires.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/server.h"

namespace velmora::updater {
class Updater;
}

namespace velmora::cmd {

// The one version string of this build (VELMORA_VERSION: project() of the top CMakeLists.txt).
inline constexpr char kVersion[] = "v" VELMORA_VERSION;

struct Args {
  std::string mode = "gui";  // "web" or "gui"
  bool autostart = false;
  std::string deepLink;            // as given
  std::vector<std::string> flags;  // browser-mode flag arguments, in order
  bool help = false;               // -h / --help among the flags: print Usage() and stop
};
// The arguments after the program path.
Args ParseArgs(const std::vector<std::string>& argv);

struct WebFlags {
  int64_t port = 18520;
  bool noOpen = false;
};
struct FlagParse {
  WebFlags flags;
  int exit = -1;       // >= 0: end the process with this status (2 error, 0 help)
  std::string output;  // the usage (exit 0, for standard output) or message and usage (standard error)
};
// What the command accepts, for -h / --help (printed to standard output).
std::string Usage();

// The "web" flag set: -port N / --port=N, -no-open[=bool]; stops at the first non-flag.
FlagParse ParseWebFlags(const std::vector<std::string>& args);

// Failures that are the user's business (balance, sign-in, moderation, cancellation).
bool isExpectedJobBusinessError(std::string_view msg);

// The first folder with references/styles.json beside the executable, in the working directory
// or in the default data folder (never packDir itself); empty when none.
std::string findBundledPack(const std::string& packDir);
// Copies a bundled pack into packDir unless packDir already holds an installed pack.
base::Status InstallBundled(const std::string& src, const std::string& packDir);
// Removes files left beside the executable by a previous self-update (exe.old, exe.old.*).
void CleanupOld();
// What killed writes left (run once at start, in the background): in each article vault that no
// other workbench holds, every temporary of an interrupted write (in a shared one only those
// older than 10 minutes); in the plugins folder, when no other workbench holds it, the working
// folders of interrupted installs and updates; in the data root and the works folder the
// temporaries older than 10 minutes. Takes this process's holds on those folders
// (platform/folder_hold.h) for its whole life.
void removeStaleTemps();
// The running executable's path, read from /proc/self/exe on the first call (main makes that
// call first, before anything could replace the file).
const std::string& ExecutablePath();

std::shared_ptr<server::Server> newServer(std::shared_ptr<store::DB> db, std::shared_ptr<site::Client> site,
                                          const std::string& packDir, const std::string& bundled);

struct Backend {
  std::shared_ptr<server::Server> srv;
  std::function<void()> shutdown;
};
// Opens the store, makes a reference pack current, creates the server and its services, wires
// their callbacks and returns the server with the shut-down action. Fails only when the store
// cannot be opened.
base::Result<Backend> bootBackend(const base::Context& ctx);

// What the job manager's Emit does with one job event ({"type","runId","imageId","status","error"}):
// a "job" event, for run events also a "run" event, and for finished runs the auto-share hook and
// the generation report (each in its own task).
void forwardJobEvent(server::Server& s, const base::Json& ev);
// The generation report of a finished run (telemetry).
void reportGeneration(server::Server& s, const std::string& runID, const std::string& status);

// The telemetry client over the settings (consent gate, siteBase, install id) and the secret
// store (sign-in token), and its wiring: the server's Telemetry and its ReportError/Track hooks.
std::shared_ptr<telemetry::Client> newTelemetry();
void wireTelemetry(server::Server& s, const std::shared_ptr<telemetry::Client>& tel);

// The updater with the feeds, pack bases and public key of the build configuration, and its
// wiring: mode from consent and settings, busy from the job queue, status as "update" events,
// the server's Updater and its SyncUpdateMode hook.
std::shared_ptr<updater::Updater> newUpdater();
void wireUpdater(server::Server& s, const std::shared_ptr<updater::Updater>& u);

}  // namespace velmora::cmd
