#include "dvLayerSeams.h"

namespace dvLib {
namespace detail {

namespace {
// Plain pointers, zero before any constructor runs: the layers above set
// them from their units' initializers while the library loads.
PFN_SILO_SOURCE g_siloSource;
PFN_PATH_EXPANDER g_pathExpander;
} // namespace

void SetSiloSource(PFN_SILO_SOURCE source) { g_siloSource = source; }
void SetPathExpander(PFN_PATH_EXPANDER expander) { g_pathExpander = expander; }

const wchar_t* CurrentSilo() { return g_siloSource ? g_siloSource() : nullptr; }

BOOL ExpandPath(const wchar_t* text, CStringW& out) { return g_pathExpander ? g_pathExpander(text, out) : FALSE; }

} // namespace detail
} // namespace dvLib
