#pragma once
// Memory kept back for the moment it runs out. A handler that meets a std::bad_alloc unwinds,
// and the destructors it runs on the way may take memory themselves (the JSON library's
// destructor moves a container's items into a stack it allocates first); a destructor that
// throws ends the process. So while an exception unwinds, a failed allocation is given one
// of these chunks back and tried again; elsewhere it fails as ever, with std::bad_alloc.
#include <cstddef>

namespace app::memory_reserve {

inline constexpr std::size_t kChunks = 4;
inline constexpr std::size_t kChunkBytes = 16u << 20;

// Takes the chunks and installs the new-handler that gives them back (process-wide; once).
void install();
// Takes back the chunks given away, as far as memory allows; cheap when none was. Called
// as each request begins.
void refill();
// Chunks given back to the system since the start (for tests and the log).
std::size_t given_back();

}  // namespace app::memory_reserve
