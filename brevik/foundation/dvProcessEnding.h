// Whether the process is ending: the loader lock is then held for the whole
// teardown, and DLLs that are still loaded go away with the process anyway,
// so objects torn down at unload abandon what they hold instead of freeing it.
#pragma once

namespace dvLib {

bool IsProcessEnding();

} // namespace dvLib
