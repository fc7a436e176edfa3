// The link index of a vault kept warm between requests. Each use first brings it up to date with
// the disk: the folders are listed again and every note's stamp (device, inode, size, modification
// and change times) is compared with the one it was read with, so a change made by the workbench
// or behind its back (another editor, a sync tool, git) is seen before the next answer; only the
// notes that changed are read again. A note whose times are too recent to tell a second write in
// the same clock tick from the first is read again on each use until it is older.
//
// The parsed links of each note are kept too, until the note changes or a change to the set of
// notes, their aliases or the attachments can make its links resolve differently.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vault/links.h"

namespace velmora::vault {

class WarmIndexEntry;

// The up-to-date index of one vault, held under that vault's lock for as long as it lives: the
// link routes of one vault take turns.
class WarmIndex {
 public:
  // The index of root as the disk holds it now.
  static WarmIndex Of(const std::string& root);

  const LinkIndex& Index() const;
  // The links of the i-th note of Index(), parsed once.
  const std::vector<ParsedLink>& Links(size_t i);
  // For each of those links, the index of the note it resolves to, or -1 (not a note).
  const std::vector<int>& LinkTargets(size_t i);
  // The note's text ASCII-lower-cased (same byte positions) and its path lower-cased.
  const std::string& LowerAscii(size_t i) const;
  const std::string& PathLower(size_t i) const;
  // Whether the note's text is all ASCII (then LowerAscii is its lower-casing in full).
  bool Ascii(size_t i) const;
  // Whether the note's text holds a "%" (a percent-encoded link destination may).
  bool HasPercent(size_t i) const;

  // Forgets every warm index (tests that compare with a fresh build; memory pressure).
  static void DropAll();
  // How recent a note's last change must be for it to be read again although its stamp did not
  // change (3 s; tests set 0 to see the stamp check on its own).
  static void SetRacyWindow(std::chrono::nanoseconds window);

 private:
  WarmIndex(std::shared_ptr<WarmIndexEntry> e);
  std::shared_ptr<WarmIndexEntry> entry_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velmora::vault
