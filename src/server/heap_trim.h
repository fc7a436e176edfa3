// Hands freed heap back to the system after bursts. The allocator keeps in its arenas what a
// burst of large answers freed (over a hundred MiB after 64 connections paging the works wall);
// once the server has been quiet for a second, malloc_trim returns it. The arenas themselves are
// never capped: that serialises allocation under load.
#pragma once

#include <cstddef>
#include <functional>

namespace velmora::server {

// Notes an answer of that many bytes. Answers adding up to kTrimAfterBytes arm a trim that runs
// once no answer has been noted for a second; the first call starts the watcher thread.
void NoteAnswer(size_t bytes);

inline constexpr size_t kTrimAfterBytes = size_t(4) << 20;

// Adds fn to what runs just before each such trim (caches handing back what they hold, so that
// the trim can return it too).
void BeforeIdleTrim(std::function<void()> fn);

}  // namespace velmora::server
