// Test support: collects the library's trace points for as long as it
// lives, through the in-process sink, so that a test can see that a refusal
// was traced or that a catch clause recorded an exception.
#pragma once
#include <windows.h>
#include <string>
#include <vector>
#include "dvTrace.h"

namespace testing_support {

struct TraceEvent {
    GUID guid;
    USHORT number;
    UCHAR level;
    std::vector<std::string> args;  // each argument's bytes
};

class TraceWitness {
public:
    TraceWitness() {
        InitializeCriticalSection(&m_lock);
        dvLib::SetTraceSink(&Sink, this, 5, 0xFFFFFFFF);
    }
    ~TraceWitness() {
        dvLib::SetTraceSink(nullptr, nullptr, 0, 0);
        DeleteCriticalSection(&m_lock);
    }

    std::vector<TraceEvent> Events() {
        EnterCriticalSection(&m_lock);
        std::vector<TraceEvent> copy = m_events;
        LeaveCriticalSection(&m_lock);
        return copy;
    }
    void Clear() {
        EnterCriticalSection(&m_lock);
        m_events.clear();
        LeaveCriticalSection(&m_lock);
    }
    // Trace points at Error level (2) or more severe.
    size_t Errors() {
        size_t n = 0;
        for (const TraceEvent& e : Events()) n += e.level <= 2;
        return n;
    }
    // The class names that the catch protocol's exception trace carried.
    std::vector<std::wstring> CaughtExceptions() {
        // The exception trace's message GUID and number.
        const GUID exception = {0x8b7232b2, 0x99ae, 0xd419, {0x9d, 0xc7, 0x6a, 0x05, 0x13, 0xc3, 0x48, 0x8e}};
        std::vector<std::wstring> names;
        for (const TraceEvent& e : Events())
            if (IsEqualGUID(e.guid, exception) && e.number == 12 && !e.args.empty())
                names.push_back(reinterpret_cast<const wchar_t*>(e.args[0].c_str()));
        return names;
    }

private:
    TraceWitness(const TraceWitness&) = delete;
    TraceWitness& operator=(const TraceWitness&) = delete;

    static void WINAPI Sink(void* context, const GUID* guid, USHORT number, UCHAR level, ULONG, ULONG count,
                            const void* const* data, const ULONG* sizes) {
        auto* self = static_cast<TraceWitness*>(context);
        TraceEvent e{*guid, number, level, {}};
        for (ULONG i = 0; i < count; ++i) e.args.emplace_back(static_cast<const char*>(data[i]), sizes[i]);
        EnterCriticalSection(&self->m_lock);
        self->m_events.push_back(std::move(e));
        LeaveCriticalSection(&self->m_lock);
    }

    CRITICAL_SECTION m_lock;
    std::vector<TraceEvent> m_events;
};

} // namespace testing_support
