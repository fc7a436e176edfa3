#include "desktop/scheme.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "platform/autostart.h"
#include "platform/process.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

std::string SchemeEntry(const std::string& exe) {
  // %u hands the clicked URL over as one argument, and stays outside the quoted path because field
  // codes are not allowed inside quotes.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmora\n"
         "NoDisplay=true\n"
         "Exec=" + platform::DesktopExecQuote(exe) + " %u\n"
         "MimeType=x-scheme-handler/velmora;\n"
         "Terminal=false\n";
}

namespace {

std::string defaultAppsDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
  fs::path base = (xdg && xdg[0] == '/') ? fs::path(xdg) : fs::path(base::HomeDir()) / ".local" / "share";
  return (base / "applications").string();
}

base::Status runProgram(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  // argv must hold at least the program name; at throws on an empty list.
  o.program = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.timeout = std::chrono::seconds(10);
  auto r = platform::Run(base::Context::Background(), o);
  if (!r) return base::Fail(r.error());
  if (!r->Success()) return base::Fail(base::Errorf("{}: {}", argv[0], r->ErrorText()));
  return {};
}

}  // namespace

base::Result<SchemeOutcome> RegisterScheme(const SchemeEnv& env) {
  std::string exe = env.exe;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return base::Fail(base::Errorf("无法获取程序路径：{}", ec.message()));
  }
  fs::path dir = env.appsDir.empty() ? defaultAppsDir() : env.appsDir;
  fs::path file = dir / kSchemeEntryName;
  std::string want = SchemeEntry(exe);
  auto have = base::ReadFileLimited(file, 64 * 1024);
  // A moved executable changes the Exec line, so the texts differ and registration runs again.
  if (have && *have == want) return SchemeOutcome{};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto st = base::WriteFileAtomic(file, want); !st) return base::Fail(st.error());
  auto run = env.run ? env.run : runProgram;
  // The entry is written first, since xdg-mime is given its file name, not a path, and that name
  // should already resolve.
  if (auto st = run({"xdg-mime", "default", kSchemeEntryName, "x-scheme-handler/velmora"}); !st) {
    return base::Fail(st.error());
  }
  return SchemeOutcome{true};
}

}  // namespace velmora::desktop
