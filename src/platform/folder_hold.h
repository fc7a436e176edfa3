// Which running workbenches use a folder (an article vault, the plugins folder). Each one holds
// a shared lock (flock) on a lock file named by the folder's resolved path; the lock files live
// outside the folders, in the user's runtime folder, so that nothing is added to a vault. The
// kernel drops a lock with its process, so a killed workbench holds nothing.
//
// At start-up a workbench that takes the lock alone knows that no other one is writing in the
// folder, and may remove every temporary a killed one left there, however young.
#pragma once

#include <memory>
#include <string>

namespace velmora::platform {

class FolderHold {
 public:
  // Takes the hold on dir, with the lock files in lockDir (created 0700). While onAlone runs the
  // hold is exclusive, so a workbench starting meanwhile waits before it goes on; it is then
  // shared for the holder's life. onAlone runs only when no other process held dir. nullptr
  // when no lock file can be made (then nothing is known and nothing runs).
  template <class F>
  static std::unique_ptr<FolderHold> Take(const std::string& dir, const std::string& lockDir, F&& onAlone) {
    auto h = open(dir, lockDir);
    if (!h) return h;
    if (h->tryExclusive()) {
      onAlone();
      h->alone_ = true;
    }
    h->share();
    return h;
  }
  ~FolderHold();
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;

  // Whether no other process held the folder when this hold was taken.
  bool alone() const { return alone_; }

 private:
  FolderHold() = default;
  static std::unique_ptr<FolderHold> open(const std::string& dir, const std::string& lockDir);
  bool tryExclusive();
  void share();
  int fd_ = -1;
  bool alone_ = false;
};

// $XDG_RUNTIME_DIR/velmora-locks when that variable names an absolute folder, else
// <temp>/velmora-locks-<uid>.
std::string DefaultLockDir();

}  // namespace velmora::platform
