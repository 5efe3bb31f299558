// The unwind guard: a frame whose handler the system calls while it unwinds
// through it (GCC's own handler leaves foreign unwinds alone).
#include "dvTalUnwindGuard.h"

namespace dvLib {
namespace tal {

namespace {

// The guarded calls of this thread under way, innermost first: the system
// unwinds frames innermost first, so the handler of a frame finds its own
// entry on top.
struct CGuardEntry {
    PFN_ON_UNWIND onUnwind;
    void* argument;
    CGuardEntry* next;
};
thread_local CGuardEntry* t_pGuards;

} // namespace

extern "C" EXCEPTION_DISPOSITION DvUnwindGuardHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
    if (record->ExceptionFlags & EXCEPTION_UNWINDING) {
        if (CGuardEntry* entry = t_pGuards) {
            t_pGuards = entry->next;
            entry->onUnwind(entry->argument);
        }
    }
    return ExceptionContinueSearch;
}

// No destructor may live in this frame: the frame's one handler is ours.
__attribute__((noinline, noclone)) HRESULT CallUnwindGuarded(PFN_GUARDED_CALL call, void* context,
                                                           PFN_ON_UNWIND onUnwind, void* argument) {
    __asm__ __volatile__(".seh_handler DvUnwindGuardHandler, @unwind\n");
    CGuardEntry entry{onUnwind, argument, t_pGuards};
    t_pGuards = &entry;
    const HRESULT hr = call(context);
    t_pGuards = entry.next;
    return hr;
}

} // namespace tal
} // namespace dvLib
