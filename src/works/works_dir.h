// The works folder on disk: the trash of deleted works, and moving the whole folder to a new
// place (inspect a candidate folder, switch to it with or without moving the works).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "works/workdir.h"
#include "store/store.h"

namespace velmora::works {

// Name of the trash folder inside a works folder.
inline constexpr char kTrashDirName[] = ".trash";

// Moves a deleted run's folder to <root>/.trash/<runID> where root is the first of roots that
// holds the folder (a folder outside every root, or a root itself, is never moved). A taken name
// gets a "-2", "-3", ... suffix. Returns the new path.
base::Result<std::string> moveRunDirToTrash(const std::vector<std::string>& roots, const std::string& runDir,
                                            const std::string& runID);

// What the settings view shows about a candidate works folder.
struct WorksDirInspection {
  std::string path;  // resolved
  bool exists = false;
  bool isDir = false;
  bool writable = false;  // a missing folder: whether its nearest existing parent is writable
  DirUsage usage;
  std::string current;
  DirUsage currentUsage;
  bool same = false;
};
base::Json ToJson(const DirUsage& u);
base::Json ToJson(const WorksDirInspection& i);

base::Result<WorksDirInspection> inspectWorksDir(const std::string& input, const std::string& current);

// Moves every entry of from into to (to is created). Folders that exist on both sides are merged;
// a file that exists on both sides stops the move before anything is moved ("目标文件夹已有同名
// 文件：" + path). Renames where possible, else copies and removes. Returns the number of
// entries moved whole.
base::Result<int> moveDirEntries(const std::string& from, const std::string& to);
// As moveDirEntries, recording each (source, destination) moved whole; a failure half-way puts
// them back before returning.
base::Status moveDirEntriesUndoable(const std::string& from, const std::string& to,
                                    std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moved);

struct WorksDirSwitch {
  std::string worksDir;  // the new folder
  std::string previous;
  bool moved = false;
  store::PathRewriteStats stats;
};

// Switches the works folder to input: refused for a system folder (checkWorksDirAllowed) and
// while images are queued or running (a conflict); the folder is made and checked writable; with
// move the works are moved and every stored path rewritten (on a failed rewrite the files are
// moved back). The settings keep the old folder in legacyWorksDirs when it still holds works
// (and is no system folder).
base::Result<WorksDirSwitch> switchWorksDir(store::DB& db, const std::string& input, bool move);

}  // namespace velmora::works
