// The library's trace provider: the control block that ETW's control
// callback fills, the in-process sink, and the packing of trace messages.
#include "dvTraceProvider.h"
#include <evntrace.h>
#include <atomic>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace dvLib {
namespace trace {
namespace {

// {86EE033A-2259-4E4E-82BC-79C7FB353D27}
const GUID kControlGuid = {0x86EE033A, 0x2259, 0x4E4E, {0x82, 0xBC, 0x79, 0xC7, 0xFB, 0x35, 0x3D, 0x27}};

struct ControlBlock {
    std::atomic<TRACEHANDLE> registration{0};
    std::atomic<TRACEHANDLE> logger{0};
    std::atomic<UCHAR> level{0};
    std::atomic<ULONG> flags{0};
    std::atomic<bool> enabled{false};
    // The sink's four values change together under sinkLock, and Send holds
    // it shared across the call, so a removal returns only once no call to
    // the old sink (with its context) is still running. `sinkInstalled`
    // mirrors `sink` so that trace points skip the lock while none is set.
    std::atomic<bool> sinkInstalled{false};
    SRWLOCK sinkLock = SRWLOCK_INIT;
    PFN_TRACE_SINK sink = nullptr;
    void* sinkContext = nullptr;
    UCHAR sinkLevel = 0;
    ULONG sinkFlags = 0;
};
ControlBlock g_control;

// Trace points reached from inside the sink run on a thread that already
// holds the lock shared; taking it again could wait behind a queued
// SetTraceSink that itself waits for this thread.
thread_local int t_sinkDepth = 0;

// Holds the sink lock shared unless this thread is already inside the sink.
class SinkReader {
public:
    SinkReader() : m_locked(t_sinkDepth == 0) {
        if (m_locked) ::AcquireSRWLockShared(&g_control.sinkLock);
        ++t_sinkDepth;
    }
    ~SinkReader() {
        --t_sinkDepth;
        if (m_locked) ::ReleaseSRWLockShared(&g_control.sinkLock);
    }
    SinkReader(const SinkReader&) = delete;
    SinkReader& operator=(const SinkReader&) = delete;

private:
    bool m_locked;
};

ULONG WINAPI ControlCallback(WMIDPREQUESTCODE request, PVOID, ULONG*, PVOID buffer) {
    switch (request) {
    case WMI_ENABLE_EVENTS: {
        TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        if (logger == (TRACEHANDLE)INVALID_HANDLE_VALUE) return ::GetLastError();
        g_control.logger = logger;
        g_control.level = GetTraceEnableLevel(logger);
        g_control.flags = GetTraceEnableFlags(logger);
        g_control.enabled = true;
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        g_control.enabled = false;
        g_control.logger = 0;
        g_control.level = 0;
        g_control.flags = 0;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

const wchar_t kNullText[] = L"NULL";
const wchar_t kEmptyText[] = L"<NULL>";
const char kNullTextA[] = "NULL";
const char kEmptyTextA[] = "<NULL>";

void SendToLogger(TRACEHANDLE logger, const GUID& guid, USHORT number, std::initializer_list<Arg> args) {
    // TraceMessage takes its arguments as (pointer, size) pairs closed by a null.
    const Arg* a = args.begin();
    const ULONG f = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP;
    GUID g = guid;
    switch (args.size()) {
    case 0: TraceMessage(logger, f, &g, number, nullptr); break;
    case 1: TraceMessage(logger, f, &g, number, a[0].data, (size_t)a[0].size, nullptr); break;
    case 2: TraceMessage(logger, f, &g, number, a[0].data, (size_t)a[0].size, a[1].data, (size_t)a[1].size, nullptr); break;
    case 3:
        TraceMessage(logger, f, &g, number, a[0].data, (size_t)a[0].size, a[1].data, (size_t)a[1].size, a[2].data,
                     (size_t)a[2].size, nullptr);
        break;
    default:
        TraceMessage(logger, f, &g, number, a[0].data, (size_t)a[0].size, a[1].data, (size_t)a[1].size, a[2].data,
                     (size_t)a[2].size, a[3].data, (size_t)a[3].size, nullptr);
        break;
    }
}

} // namespace

Arg MakeArg(const wchar_t* const& text) {
    const wchar_t* t = !text ? kNullText : (*text ? text : kEmptyText);
    return {t, (ULONG)((wcslen(t) + 1) * sizeof(wchar_t))};
}
Arg MakeArg(wchar_t* const& text) { return MakeArg(static_cast<const wchar_t* const&>(text)); }
Arg MakeArg(const char* const& text) {
    const char* t = !text ? kNullTextA : (*text ? text : kEmptyTextA);
    return {t, (ULONG)(strlen(t) + 1)};
}

bool IsEnabled(UCHAR level, ULONG flags) {
    if (g_control.enabled.load(std::memory_order_relaxed) && (g_control.flags & flags) && level <= g_control.level)
        return true;
    if (!g_control.sinkInstalled.load(std::memory_order_acquire)) return false;
    SinkReader reader;
    return g_control.sink && (g_control.sinkFlags & flags) && level <= g_control.sinkLevel;
}

void Send(const GUID& messageGuid, USHORT number, UCHAR level, ULONG flags, std::initializer_list<Arg> args) {
    if (g_control.sinkInstalled.load(std::memory_order_acquire)) {
        SinkReader reader;
        if (g_control.sink && (g_control.sinkFlags & flags) && level <= g_control.sinkLevel) {
            const void* data[16];
            ULONG sizes[16];
            ULONG n = 0;
            for (const Arg& a : args) {
                if (n == 16) break;
                data[n] = a.data;
                sizes[n] = a.size;
                ++n;
            }
            g_control.sink(g_control.sinkContext, &messageGuid, number, level, flags, n, data, sizes);
        }
    }
    if (g_control.enabled && (g_control.flags & flags) && level <= g_control.level) {
        if (TRACEHANDLE logger = g_control.logger) SendToLogger(logger, messageGuid, number, args);
    }
}

void RegisterProvider() {
    g_control.logger = 0;
    g_control.level = 0;
    g_control.flags = 0;
    g_control.enabled = false;
    TRACE_GUID_REGISTRATION reg = {&kControlGuid, nullptr};
    TRACEHANDLE handle = 0;
    wchar_t path[MAX_PATH] = L"";
    ::GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    if (::RegisterTraceGuidsW(ControlCallback, nullptr, &kControlGuid, 1, &reg, path, nullptr, &handle) == ERROR_SUCCESS)
        g_control.registration = handle;
}

void UnregisterProvider() {
    if (TRACEHANDLE h = g_control.registration.exchange(0)) ::UnregisterTraceGuids(h);
    g_control.enabled = false;
    g_control.logger = 0;
    g_control.level = 0;
    g_control.flags = 0;
}

} // namespace trace

// Waits for calls in flight to the sink being replaced: once this returns,
// the old sink and its context are no longer used. Called from inside the
// sink itself it would wait for its own call.
void WINAPI SetTraceSink(PFN_TRACE_SINK sink, void* context, UCHAR level, ULONG flags) {
    trace::ControlBlock& c = trace::g_control;
    ::AcquireSRWLockExclusive(&c.sinkLock);
    c.sink = sink;
    c.sinkContext = context;
    c.sinkLevel = level;
    c.sinkFlags = flags;
    c.sinkInstalled.store(sink != nullptr, std::memory_order_release);
    ::ReleaseSRWLockExclusive(&c.sinkLock);
}

} // namespace dvLib
