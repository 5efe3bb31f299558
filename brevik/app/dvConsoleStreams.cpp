/*
 * Opens a separate stream on a console handle, then lends its record to a standard stream and
 * later takes it back. The caller keeps the saved bytes between SwapIn and SwapOut; all zeros
 * there mean no swap is in effect.
 */
#include "dvConsoleStreams.h"
#include <errno.h>
#include <io.h>
#include <string.h>
#include <ios>

namespace dvLib {
namespace console {

FILE* OpenStreamOnDuplicate(HANDLE handle, int openFlags, const char* mode, DWORD* error) {
    HANDLE duplicate = nullptr;
    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, handle, self, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        *error = ::GetLastError();
        return nullptr;
    }
    // On success the descriptor owns the duplicate, so from here on cleanup closes the descriptor
    // and not the handle.
    int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(duplicate), openFlags);
    if (descriptor == -1) {
        *error = (DWORD)errno;
        ::CloseHandle(duplicate);
        return nullptr;
    }
    FILE* stream = ::_fdopen(descriptor, mode);
    if (!stream) {
        *error = (DWORD)errno;
        ::_close(descriptor);  // and with it the duplicate
        return nullptr;
    }
    return stream;
}

bool IsSaved(const BYTE (&saved)[StreamRecordSize]) {
    for (BYTE b : saved)
        if (b) return true;
    return false;
}

void SwapIn(FILE* standard, FILE* stream, BYTE (&saved)[StreamRecordSize], bool output) {
    if (output) ::fflush(standard);
    ::memcpy(saved, standard, StreamRecordSize);
    ::memcpy(static_cast<void*>(standard), stream, StreamRecordSize);
}

void SwapOut(FILE* standard, BYTE (&saved)[StreamRecordSize], FILE* stream, bool output) {
    // Makes a repeated call harmless, since the first one zeroes the saved bytes.
    if (!IsSaved(saved)) return;
    if (output) ::fflush(standard);
    // Must come before the restore below, which overwrites the only current copy of this record.
    if (stream) ::memcpy(static_cast<void*>(stream), standard, StreamRecordSize);
    ::memcpy(static_cast<void*>(standard), saved, StreamRecordSize);
    ::memset(saved, 0, StreamRecordSize);
}

void SyncStandardStreams() { std::ios_base::sync_with_stdio(true); }

} // namespace console
} // namespace dvLib
