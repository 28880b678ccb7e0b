// Clearing the browser's disk cache. Runs before the browser starts (or when
// the user asks), on the main thread.
#pragma once

#include <string>

namespace marvix {

// Deletes everything inside `folder` (a path ending with "/"), recursively;
// the folder itself stays. An empty path deletes nothing. A file that can be
// neither deleted nor emptied stays while the rest goes. Symbolic links are
// removed as links, never followed.
void clearCacheFolder(const std::string& folder);

} // namespace marvix
