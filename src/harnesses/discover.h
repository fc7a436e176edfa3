// Finding agent tools on this machine: the ordered search folders with their labels, executable
// lookups (cached while no search folder changes), look-alike filters and configuration folders.
// Nothing here fails: what cannot be found or read yields an empty result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::harnesses {

// Labels shown as the detection source.
inline constexpr const char* kSourcePath = "PATH";
inline constexpr const char* kSourceLoginPath = "系统注册表 PATH";
inline constexpr const char* kSourceNpm = "npm 全局目录";
inline constexpr const char* kSourceLocalBin = "用户本地目录";
inline constexpr const char* kSourceBun = "Bun 全局目录";
inline constexpr const char* kSourceVolta = "Volta";
inline constexpr const char* kSourcePnpm = "pnpm";
inline constexpr const char* kSourceMise = "mise";
inline constexpr const char* kSourceFnm = "fnm";
inline constexpr const char* kSourceNvm = "nvm";
inline constexpr const char* kSourceHomebrew = "Homebrew";
inline constexpr const char* kSourceCargo = "Cargo";
inline constexpr const char* kSourceGo = "Go";
inline constexpr const char* kSourceOfficial = "官方默认目录";
inline constexpr const char* kSourceManual = "手动配置";

struct searchDir {
  std::string dir;
  std::string source;
  bool operator==(const searchDir&) const = default;
};

struct lookupResult {
  std::string Path;
  std::string Source;
  std::vector<std::string> Candidates;
};

// ---- stored-environment readers (a registry on other systems; empty here unless injected) ----

// The login PATH as the system keeps it for new sessions: machine entries, then user entries,
// each already expanded. Empty on Linux.
using LoginPathReader = std::function<std::vector<std::string>()>;
// Installed-program entries ("DisplayName", "InstallLocation", "DisplayIcon"). Empty on Linux.
struct UninstallEntry {
  std::string DisplayName;
  std::string InstallLocation;
  std::string DisplayIcon;
};
using UninstallReader = std::function<std::vector<UninstallEntry>()>;
void SetLoginPathReader(LoginPathReader r);  // nullptr restores the empty reader
void SetUninstallReader(UninstallReader r);

// ---- search locations ----

bool isIsolated();
bool isDirPath(const std::string& p);
std::vector<searchDir> collectAllSearchDirs(const std::vector<std::string>& extraDirs);
std::vector<std::string> loginPathDirs();
void resetLoginPathCache();
std::vector<searchDir> platformToolDirs();
std::string npmPrefixDir(const std::string& home);
std::string bunBinDir();
std::vector<std::string> fnmRoots(const std::string& home, const std::string& dataHome, const std::string& fnmDir);
std::vector<std::string> fnmBins(const std::string& root);
std::vector<std::string> nodeVersionDirs(const std::string& root, const std::string& sub);
struct nodeVersion {
  int64_t major = 0, minor = 0, patch = 0;
  bool ok = false;
};
nodeVersion parseNodeVersion(const std::string& name);
bool nodeVersionLess(const nodeVersion& a, const nodeVersion& b);
std::vector<std::string> dshDesktopCliDirs();
std::vector<std::string> dshRegistryInstallRoots();
// The PATH split into directories: blank, "." and relative entries are dropped.
std::vector<std::string> splitPathList(const std::string& path);

// ---- executable resolution ----

using RejectFilter = std::function<bool(const std::string&)>;
lookupResult resolveBinaryRich(const std::string& command, const std::vector<std::string>& names,
                               const std::vector<std::string>& extraDirs, const RejectFilter& filter);
lookupResult lookupExplicitOrAny(const std::string& command, const std::vector<std::string>& extraDirs,
                                 const RejectFilter& filter);
std::string resolveDirectPath(const std::string& path);
lookupResult findToolCached(const std::string& name, const std::vector<std::string>& extraDirs,
                            const RejectFilter& filter);
lookupResult findToolUncached(const std::string& name, const std::vector<std::string>& extraDirs,
                              const RejectFilter& filter);
std::string toolInDir(const std::string& dir, const std::string& name);
std::string realPathKey(const std::string& path);
struct lookStamp {
  std::string text;
  bool stable = true;
};
lookStamp buildLookStamp(const std::vector<std::string>& extraDirs);
// Forgets every cached lookup and the cached login PATH.
void Rescan();
// Number of uncached searches run so far (lets tests and benchmarks see the cache at work).
uint64_t uncachedSearchCount();

// ---- look-alike filters ----

std::string normPathLower(const std::string& p);
bool isEditorCopilotShim(const std::string& p);
bool isNonGrokBuildBinary(const std::string& p);
bool isNonCursorAgentBinary(const std::string& p);
bool isGoBinary(const std::string& p);
bool hasGoMagic(const std::string& p);

// ---- configuration folders ----

struct configDirResult {
  std::string dir;
  bool ok = false;
};
configDirResult detectConfigDir(const std::vector<std::string>& configDirs, const std::vector<std::string>& envVars);
bool isGenuineAgentConfigDir(const std::string& p);
bool takenPath(const std::string& p);

// The home folder ($HOME), or "" when unset.
std::string homeDir();

}  // namespace velmora::harnesses
