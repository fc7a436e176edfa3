/*
 * Moves works on disk and keeps the stored paths and the works folder setting in step with them. A
 * run's folder can go to a trash folder inside its works root, and a folder the user typed can be
 * inspected before a switch. The switch runs its checks first, then makes the folder, moves the
 * entries, rewrites the paths in the database and saves the setting last. The list of source and
 * destination pairs filled during a move is what lets a failed move or path rewrite be put back.
 */
#include "works/works_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "settings/settings.h"

namespace velmora::works {

namespace fs = std::filesystem;

namespace {

// dst must be free: rename can replace an existing file, and a failed copy deletes whatever is at
// dst. Copying is the fallback for another file system alone; other rename errors are returned as
// they are.
bool renameOrCopy(const fs::path& src, const fs::path& dst, std::error_code& ec) {
  ec.clear();
  fs::rename(src, dst, ec);
  if (!ec) return true;
  if (ec != std::errc::cross_device_link) return false;
  ec.clear();
  // Links are copied as links, so the copy does not pull in files from outside src.
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // The half-made copy is removed while src is still whole. A separate error code keeps the
    // cause of the failure in ec for the caller's message.
    std::error_code e2;
    fs::remove_all(dst, e2);
    return false;
  }
  fs::remove_all(src, ec);
  return !ec;
}

// The first file of from whose name is taken in to by something that is not a mergeable folder.
std::optional<fs::path> firstConflict(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path dst = to / it->path().filename();
    std::error_code e2;
    auto dst_st = fs::symlink_status(dst, e2);
    // The status is taken without following links, so a dangling link still occupies its name.
    if (e2 || !fs::exists(dst_st)) continue;
    auto src_st = it->symlink_status(e2);
    // Two real folders can be merged, so the search goes on inside them. A link to a folder is not
    // a folder here and counts as a conflict.
    if (fs::is_directory(src_st) && fs::is_directory(dst_st)) {
      if (auto c = firstConflict(it->path(), dst)) return c;
      continue;
    }
    return dst;
  }
  return std::nullopt;
}

// Moves the entries of from into to; every entry moved whole is recorded (as the destination
// path) in moved, so that a later failure can put exactly those back.
base::Status mergeInto(const fs::path& from, const fs::path& to, std::vector<std::pair<fs::path, fs::path>>* moved) {
  std::error_code ec;
  // The names are collected before anything moves, because changing a folder while iterating over
  // it leaves open which entries the iterator will show.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return base::Fail(base::Errorf("读取文件夹失败：{}：{}", from.string(), ec.message()));
  for (const auto& src : entries) {
    fs::path dst = to / src.filename();
    std::error_code e2;
    if (fs::exists(fs::symlink_status(dst, e2))) {
      // Only folders reach here (firstConflict ran before).
      VTRY(mergeInto(src, dst, moved));
      // The merged folder should be empty by now, and remove refuses one that is not, so nothing
      // left in it is lost. Its removal is not recorded in moved.
      fs::remove(src, e2);
    } else if (!renameOrCopy(src, dst, e2)) {
      return base::Fail(base::Errorf("移动失败：{}：{}", src.string(), e2.message()));
    } else if (moved) {
      // Recorded after success, so undoMoves does not touch an entry that stayed. A folder moved
      // whole is one pair, however many files it holds.
      moved->emplace_back(src, dst);
    }
  }
  return {};
}

// Puts back what mergeInto moved, newest first; what cannot be put back stays where it is.
void undoMoves(const std::vector<std::pair<fs::path, fs::path>>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::error_code ec;
    // mergeInto may have removed the emptied source folder, so the parent has to exist again
    // before the entry can return.
    fs::create_directories(it->first.parent_path(), ec);
    (void)renameOrCopy(it->second, it->first, ec);
  }
}

}  // namespace

// The first root that strictly contains the run's folder gets it, with links resolved on both
// sides, so a root itself cannot be trashed. The new path is returned.
base::Result<std::string> moveRunDirToTrash(const std::vector<std::string>& roots, const std::string& runDir,
                                            const std::string& runID) {
  if (base::TrimSpace(runDir).empty()) return base::Fail("作品没有文件夹");
  // The id becomes a folder name in the trash, so it has to be a plain file name.
  if (!base::ValidFileName(runID)) return base::Fail("作品编号无效");
  std::error_code ec;
  if (!fs::is_directory(runDir, ec)) return base::Fail("作品文件夹不存在：" + runDir);
  for (const auto& root : roots) {
    if (base::TrimSpace(root).empty() || !base::IsStrictlyWithin(base::Resolve(root), base::Resolve(runDir))) continue;
    fs::path trashRoot = base::Resolve(root) / kTrashDirName;
    // Never move the trash into itself.
    if (base::IsWithinOrEqual(trashRoot, base::Resolve(runDir))) return base::Fail("作品已在回收站中");
    fs::create_directories(trashRoot, ec);
    if (ec) return base::Fail(base::Errorf("创建回收站失败：{}", ec.message()));
    ::chmod(trashRoot.c_str(), 0755);
    // For a run r1 the names tried are r1, r1-2, r1-3 and so on up to r1-999. An earlier trashed
    // folder of the same name is therefore kept, not merged or replaced.
    for (int n = 1; n < 1000; ++n) {
      std::string name = n == 1 ? runID : runID + "-" + std::to_string(n);
      auto dst = base::SafeJoin(trashRoot, name);
      if (!dst) return base::Fail(dst.error());
      if (fs::exists(fs::symlink_status(*dst, ec))) continue;
      if (!renameOrCopy(runDir, *dst, ec)) return base::Fail(base::Errorf("移入回收站失败：{}", ec.message()));
      return dst->string();
    }
    return base::Fail("回收站中同名文件夹过多");
  }
  return base::Fail("作品文件夹不在作品目录内：" + runDir);
}

base::Json ToJson(const DirUsage& u) {
  return base::Json{{"files", u.files}, {"dirs", u.dirs}, {"bytes", u.bytes}, {"hasContent", u.hasContent}};
}

base::Json ToJson(const WorksDirInspection& i) {
  return base::Json{{"path", i.path},       {"exists", i.exists},   {"isDir", i.isDir},
                    {"writable", i.writable}, {"usage", ToJson(i.usage)}, {"current", i.current},
                    {"currentUsage", ToJson(i.currentUsage)}, {"same", i.same}};
}

// Writable reports file permissions alone; checkWorksDirAllowed is not asked, so switchWorksDir
// may still refuse a folder shown as writable here.
base::Result<WorksDirInspection> inspectWorksDir(const std::string& input, const std::string& current) {
  auto resolved = resolveDirPath(input);
  if (!resolved) return base::Fail(base::InvalidArgument(resolved.error().message()));
  WorksDirInspection out;
  out.path = *resolved;
  out.current = current;
  std::error_code ec;
  auto st = fs::status(out.path, ec);
  out.exists = !ec && fs::exists(st);
  out.isDir = out.exists && fs::is_directory(st);
  if (out.isDir) {
    // Adding an entry to a folder takes both write and search permission.
    out.writable = ::access(out.path.c_str(), W_OK | X_OK) == 0;
    out.usage = scanDirUsage(out.path);
  } else if (!out.exists) {
    // Probe without creating anything: the nearest existing parent decides.
    fs::path p = fs::path(out.path).parent_path();
    // For /a/b/c with just /a present, p goes from /a/b to /a and the permissions of /a decide. If
    // the nearest existing path is a file, the answer is no.
    while (!p.empty() && !fs::exists(p, ec)) {
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
    out.writable = !p.empty() && fs::is_directory(p, ec) && ::access(p.c_str(), W_OK | X_OK) == 0;
  }
  if (!base::TrimSpace(current).empty()) out.currentUsage = scanDirUsage(current);
  out.same = !base::TrimSpace(current).empty() && sameCleanPath(out.path, current);
  return out;
}

// Counts entries moved whole: a file and a new folder holding five files make 2. A folder merged
// into an existing one adds what was moved out of it, not itself.
base::Result<int> moveDirEntries(const std::string& from, const std::string& to) {
  std::vector<std::pair<fs::path, fs::path>> moved;
  VTRY(moveDirEntriesUndoable(from, to, moved));
  return static_cast<int>(moved.size());
}

// Pass moved empty: after a failure everything in it is put back and the list is cleared. A
// missing source folder is a success with nothing moved.
base::Status moveDirEntriesUndoable(const std::string& from, const std::string& to,
                                    std::vector<std::pair<fs::path, fs::path>>& moved) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return {};
  VTRY(ensureDirWritable(to));
  // Looked for through the whole tree before the first move, so a name clash found here leaves the
  // entries of both folders where they were.
  if (auto c = firstConflict(from, to)) return base::Fail(base::Error("目标文件夹已有同名文件：" + c->string(), base::ErrorKind::kConflict));
  if (auto st = mergeInto(from, to, &moved); !st) {
    undoMoves(moved);
    moved.clear();
    return st;
  }
  return {};
}

base::Result<WorksDirSwitch> switchWorksDir(store::DB& db, const std::string& input, bool move) {
  auto resolved = resolveDirPath(input);
  if (!resolved) return base::Fail(base::InvalidArgument(resolved.error().message()));
  VTRY(checkWorksDirAllowed(*resolved));
  auto active = db.ActiveImages();
  if (!active) return base::Fail(active.error());
  // Images still being generated block the switch even when no files are to be moved.
  if (!active->empty()) return base::Fail(base::Error("有正在生成的任务，请稍后再切换", base::ErrorKind::kConflict, "jobs_active"));

  WorksDirSwitch out;
  out.worksDir = *resolved;
  out.previous = settings::Get().worksDir;
  const bool same = !base::TrimSpace(out.previous).empty() && sameCleanPath(out.previous, out.worksDir);
  const bool moving = move && !same && !base::TrimSpace(out.previous).empty();
  fs::path oldRoot = moving ? base::Resolve(out.previous) : fs::path();
  fs::path newRoot = moving ? base::Resolve(out.worksDir) : fs::path();
  // Moving /w into /w/new would move a folder into itself. Links are resolved first so that they
  // cannot hide such nesting, and the test comes before any folder is made.
  if (moving && (base::IsWithinOrEqual(oldRoot, newRoot) || base::IsWithinOrEqual(newRoot, oldRoot))) {
    return base::Fail(base::InvalidArgument("新旧作品文件夹不能互相包含"));
  }
  std::vector<std::string> created;
  if (auto st = ensureDirWritable(out.worksDir, &created); !st) {
    return base::Fail(base::Error::Prefix("", st.error()).WithKind(base::ErrorKind::kInvalidArgument));
  }
  // A switch that does not happen leaves no folder it made behind.
  struct Undo {
    // Held by reference, so created must be declared before the guard and outlive it. Removal
    // stops at a folder with something in it, which is why the moves are undone before the
    // function returns.
    const std::vector<std::string>& created;
    bool done = false;
    ~Undo() {
      if (!done) removeCreatedDirs(created);
    }
  } undo{created};

  if (moving) {
    std::error_code ec;
    std::vector<std::pair<fs::path, fs::path>> moved;
    // An old folder that is gone is no error: there is nothing to move, but the stored paths are
    // still rewritten.
    if (fs::is_directory(oldRoot, ec)) {
      VTRY(moveDirEntriesUndoable(oldRoot.string(), newRoot.string(), moved));
      out.moved = true;
    }
    // The prefixes are the paths as written, not the resolved roots used for the move.
    auto stats = db.RewritePathPrefix(out.previous, out.worksDir);
    if (!stats) {
      // Put the works back where the stored paths still point.
      undoMoves(moved);
      return base::Fail(base::Error::Prefix("更新作品路径失败：", stats.error()));
    }
    out.stats = *stats;
  }

  auto saved = settings::Update([&](settings::Settings& c) -> base::Status {
    std::string old = c.worksDir;
    std::vector<std::string> legacy = c.legacyWorksDirs;
    if (!base::TrimSpace(old).empty() && !sameCleanPath(old, out.worksDir)) {
      if (out.moved) {
        // After a move the old folder is no longer listed as a former one. Without a move it is
        // remembered as long as it has content, so its works stay readable.
        legacy = removeDirFromList(legacy, old);
      } else if (scanDirUsage(old).hasContent) {
        legacy = addLegacyWorksDir(legacy, old);
      }
    }
    c.worksDir = out.worksDir;
    // The current folder is not kept among the former ones. Going from /a to /b without moving
    // lists /a; going back removes /a and lists /b if it has content.
    c.legacyWorksDirs = removeDirFromList(legacy, out.worksDir);
    return {};
  });
  if (!saved) return base::Fail(saved.error());
  // Set after the setting is saved, so each earlier return lets the guard clear away the folders
  // made here.
  undo.done = true;
  return out;
}

}  // namespace velmora::works
