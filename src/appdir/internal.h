// The pieces of the data-root choice, kept apart so tests can drive them with made-up drives,
// pointer files and probes. Not for use outside appdir and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::appdir {

// Name of the folder that holds the data, both as the per-user default and on another drive.
inline constexpr const char* kAppFolder = "velmora-client";
inline constexpr const char* kPointerFile = "data-dir.txt";

// One fixed drive as the Windows drive listing reports it.
struct driveInfo {
  std::string Root;  // "C:\"
  uint64_t FreeBytes = 0;
  uint64_t TotalBytes = 0;
};

// The four callbacks of the choice; any may be empty (absent).
struct RootProbes {
  std::function<bool(const std::string& dir)> hasData;
  std::function<bool(const std::string& dir)> isWritable;
  std::function<std::string(const std::string& file)> readPointer;
  std::function<void(const std::string& file, const std::string& dir)> writePointer;
};

// The per-user default on this system: $XDG_DATA_HOME/velmora-client when XDG_DATA_HOME is an
// absolute path, else ~/.local/share/velmora-client; empty when no home folder is known.
std::string perUserDefault();
// The root when VELMORA_HOME is not set.
std::string defaultRoot();

// The drive choice: pointer file, existing data on another drive, most free space, per-user
// default. Pure apart from what the callbacks do; the caller's drive list is not reordered.
std::string selectWindowsRoot(const std::string& perUser, const std::string& systemDrive,
                              const std::vector<driveInfo>& drives, const RootProbes& probes);

bool hasExistingData(const std::string& dir);
bool probeDirWritable(const std::string& dir);
std::string readPointerFile(const std::string& file);
void writePointerFile(const std::string& file, const std::string& dir);

// Fixed drives with their free space; this system has no drive letters, so always empty.
std::vector<driveInfo> listFixedDrives();
std::string systemDriveRoot();
std::string normalizeDriveRoot(const std::string& s);
bool isSameDrive(const std::string& path, const std::string& drive);
std::string defaultWorksFor(const std::string& goos, const std::string& root, const std::string& systemDrive);

// Forgets the chosen root so the next call chooses again (tests only).
void ResetForTest();

}  // namespace velmora::appdir
