// Test support for the lifetime managers and the instance factory: the
// fixture DLLs' paths, a clock the tests set, and a call that must finish
// (a self-deadlock shows as a failure, not as a hung test).
#pragma once
#include "../fixtures/lifetime_component.h"
#include "dvModuleLifetimeMgr.h"
#include <gtest/gtest.h>
#include <functional>
#include <string>

namespace lifetime_support {

inline std::wstring BinFolder() {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

inline std::wstring FixturePath(const wchar_t* name) { return BinFolder() + name + L".dll"; }

inline bool IsLoaded(const std::wstring& path) { return GetModuleHandleW(path.c_str()) != nullptr; }

// The managers' clock while the object lives.
class FakeClock {
public:
    explicit FakeClock(DWORD now) {
        s_now = now;
        m_previous = dvLib::CDllLifetimeMgrLocal::SetTickSource(&Now);
    }
    ~FakeClock() { dvLib::CDllLifetimeMgrLocal::SetTickSource(m_previous); }
    void Set(DWORD now) { s_now = now; }
    void Advance(DWORD by) { InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&s_now), (LONG)by); }
    DWORD Get() const { return s_now; }

private:
    static DWORD WINAPI Now() { return s_now; }
    static inline volatile DWORD s_now;
    dvLib::PFN_TICK_SOURCE m_previous;
};

// Runs call on a thread of its own; false when it has not finished within
// the time given. A thread stuck there may hold the loader lock, which the
// process's exit would wait for: a test that sees false ends the process.
inline bool FinishesWithin(DWORD milliseconds, std::function<void()> call) {
    auto* heapCall = new std::function<void()>(std::move(call));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* f = static_cast<std::function<void()>*>(p);
            (*f)();
            delete f;
            return 0;
        },
        heapCall, 0, nullptr);
    if (!thread) return false;
    bool finished = WaitForSingleObject(thread, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return finished;
}

// For a call that would deadlock: fails the test and ends the process at once.
inline void MustFinishWithin(DWORD milliseconds, std::function<void()> call) {
    if (FinishesWithin(milliseconds, std::move(call))) return;
    ADD_FAILURE() << "the call did not finish within " << milliseconds << " ms (deadlock)";
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
}

// An interface pointer released when the test leaves its scope.
template <class T = dvLib::IBase> class Held {
public:
    Held() = default;
    ~Held() { Reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void** Out() { return reinterpret_cast<void**>(&m_p); }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    void Reset() {
        if (T* p = m_p) {
            m_p = nullptr;
            p->Release();
        }
    }

private:
    T* m_p = nullptr;
};

} // namespace lifetime_support
