// The library's trace provider as hosts see it.
//
// Trace points go to ETW when a session enables the provider. A host (or a
// test) can also install an in-process sink: every trace point whose level
// and flag pass then reaches the sink as the message GUID, the message
// number and its arguments, each a pointer and a byte count.
#pragma once
#include "dvBase.h"

namespace dvLib {

typedef void (WINAPI* PFN_TRACE_SINK)(void* context, const GUID* messageGuid, USHORT messageNumber,
                                      UCHAR level, ULONG flags, ULONG argumentCount,
                                      const void* const* arguments, const ULONG* argumentSizes);

// Installs (or, with null, removes) the in-process sink, with the level and
// flags it wants, as an enabling session would give them. It returns once no
// thread is still inside the sink it replaced, so the old context may then
// go away; a sink must therefore not call it itself.
void WINAPI SetTraceSink(PFN_TRACE_SINK sink, void* context, UCHAR level, ULONG flags);

} // namespace dvLib
