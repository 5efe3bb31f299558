// Re-binding the C runtime's standard streams to console handles, shared by
// the console (stdin) and the screen buffer (stdout, stderr).
//
// The runtime's standard streams are records in its own table, and the
// standard stream objects write through those records. Copying a new
// stream's record over a standard one re-binds every user of that stream at
// once; copying the saved record back undoes it. Descriptors 0 to 2 are
// never touched (_dup2 would close handle values that may be stale), and the
// new stream is opened on a duplicate of the handle: closing it later
// closes only that duplicate, never a handle someone else owns.
#pragma once
#include <windows.h>
#include <stdio.h>

namespace dvLib {
namespace console {

enum { StreamRecordSize = 48 };
static_assert(sizeof(FILE) == StreamRecordSize, "the runtime's stream record");

// A stream with the given mode on a duplicate of handle, or null with the
// Win32 or runtime error in *error. Nothing stays open on failure.
FILE* OpenStreamOnDuplicate(HANDLE handle, int openFlags, const char* mode, DWORD* error);

// Whether a saved record holds anything.
bool IsSaved(const BYTE (&saved)[StreamRecordSize]);

// Saves the standard stream's record and copies the stream's record over it.
// An output stream is flushed first, so that what it still buffers reaches
// its old target; an input stream keeps its buffered input for the restore.
void SwapIn(FILE* standard, FILE* stream, BYTE (&saved)[StreamRecordSize], bool output);

// Copies the saved record back, after flushing an output stream into the
// redirected target; the saved copy is zeroed. Nothing when nothing is saved.
// With stream given, the stream first takes back the record the standard
// stream used, with any buffer the runtime gave it there, so that closing
// the stream frees that buffer too.
void SwapOut(FILE* standard, BYTE (&saved)[StreamRecordSize], FILE* stream, bool output);

// sync_with_stdio(true) of the standard stream objects.
void SyncStandardStreams();

} // namespace console
} // namespace dvLib
