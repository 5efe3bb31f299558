// Test support for the failure analyzers: a capture point that records its
// CPU context and, from the same function, the return addresses that
// RtlCaptureStackBackTrace reports (the outside witness of a stack walk),
// then runs the caller's step while its own frame is still live, as a
// reporting export does; and call chains of a chosen depth above it.
//
// GCC turns a call in tail position into a jump, which drops the caller's
// frame: every function here keeps work after its call.
#pragma once
#include <windows.h>

namespace failure_capture {

struct Capture {
    CONTEXT context;
    // frames[0] lies in CaptureHere, frames[i] in the i-th caller above it.
    void* frames[62];
    USHORT count;
    // Runs inside CaptureHere, after both captures.
    void (*step)(Capture& capture, void* argument);
    void* argument;
    int depth;  // further calls of Descend before the capture
};

#define FAILURE_CAPTURE_KEEP_FRAME __attribute__((noinline, optimize("no-optimize-sibling-calls")))

// Shaped like the maker's call-back export: int (*)(void*) with the Capture.
FAILURE_CAPTURE_KEEP_FRAME inline int CaptureHere(void* argument) {
    Capture& capture = *static_cast<Capture*>(argument);
    ::RtlCaptureContext(&capture.context);
    capture.count = ::RtlCaptureStackBackTrace(0, 62, capture.frames, nullptr);
    capture.step(capture, capture.argument);
    volatile int kept = capture.count;
    return kept;
}

// depth calls of itself, then the capture.
FAILURE_CAPTURE_KEEP_FRAME inline int Descend(void* argument) {
    Capture& capture = *static_cast<Capture*>(argument);
    volatile int result = capture.depth-- > 0 ? Descend(argument) : CaptureHere(argument);
    return result;
}

} // namespace failure_capture
