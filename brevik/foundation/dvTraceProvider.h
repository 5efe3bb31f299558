// Trace points inside the library. Each source file names its own message
// GUID once (DV_TRACE_UNIT) and then traces numbered messages with typed
// arguments; the arguments are packed only when the provider is enabled for
// the point's level and flag.
#pragma once
#include "dvTrace.h"
#include <initializer_list>

namespace dvLib {
namespace trace {

enum Level : UCHAR { Critical = 1, Error = 2, Warning = 3, Information = 4, Verbose = 5 };
enum Flag : ULONG { FlagDefault = 0x1 };

struct Arg {
    const void* data;
    ULONG size;
};

inline Arg MakeArg(const ULONG& v) { return {&v, sizeof v}; }
inline Arg MakeArg(const LONG& v) { return {&v, sizeof v}; }
inline Arg MakeArg(const int& v) { return {&v, sizeof v}; }
inline Arg MakeArg(const unsigned int& v) { return {&v, sizeof v}; }
inline Arg MakeArg(const ULONGLONG& v) { return {&v, sizeof v}; }
inline Arg MakeArg(const LONGLONG& v) { return {&v, sizeof v}; }
inline Arg MakeArg(const void* const& v) { return {&v, sizeof v}; }
inline Arg MakeArg(const GUID& v) { return {&v, sizeof v}; }
// Counted wide text including its terminator; a null text travels as "NULL"
// and an empty one as "<NULL>", so that a reader can tell them apart.
Arg MakeArg(const wchar_t* const& text);
Arg MakeArg(wchar_t* const& text);
Arg MakeArg(const char* const& text);

bool IsEnabled(UCHAR level, ULONG flags);
void Send(const GUID& messageGuid, USHORT number, UCHAR level, ULONG flags, std::initializer_list<Arg> args);

// Provider registration, done by the library's entry.
void RegisterProvider();
void UnregisterProvider();


template <typename T> inline Arg MakeArg(T* const& p) { return {&p, sizeof p}; }

// Packs the arguments only when someone listens.
template <typename... A>
inline void Trace(const GUID& messageGuid, USHORT number, UCHAR level, ULONG flags, const A&... args) {
    if (IsEnabled(level, flags)) Send(messageGuid, number, level, flags, {MakeArg(args)...});
}

} // namespace trace
} // namespace dvLib

// Names the message GUID of the source file that includes it.
#define DV_TRACE_UNIT(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    static const GUID s_dvTraceGuid = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}

#define DV_TRACE(level, number, ...) \
    ::dvLib::trace::Trace(s_dvTraceGuid, (number), (level), ::dvLib::trace::FlagDefault, ##__VA_ARGS__)
#define DV_TRACE_ERROR(number, ...) DV_TRACE(::dvLib::trace::Error, number, ##__VA_ARGS__)
#define DV_TRACE_WARNING(number, ...) DV_TRACE(::dvLib::trace::Warning, number, ##__VA_ARGS__)
#define DV_TRACE_INFO(number, ...) DV_TRACE(::dvLib::trace::Information, number, ##__VA_ARGS__)
