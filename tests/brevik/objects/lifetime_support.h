// Test support for the lifetime managers and the instance factory: the
// fixture DLLs' paths, a clock the tests set, a call that must finish (a
// self-deadlock shows as a failure, not as a hung test), and the sweep that
// must leave a creation by path alone.
#pragma once
#include "../../fixtures/lifetime_component.h"
#include "dvModuleLifetimeMgr.h"
#include "process_runner.h"
#include "threads.h"
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <type_traits>

namespace lifetime_support {

using testing_support::TestFolder;

inline std::wstring FixturePath(const wchar_t* name) { return TestFolder() + name + L".dll"; }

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

// Sweeps with the clock moved past the idle time before each sweep until
// one frees something, for at most withinMs of real time; answers the last
// sweep's result. A DLL whose last death was reported by another thread
// that still runs stays loaded a moment of real time longer than the clock
// says: that thread may still be returning through the DLL's code.
inline HRESULT SweepUntilFreed(FakeClock& clock, const std::function<HRESULT()>& sweep, DWORD withinMs = 5000) {
    const DWORD start = GetTickCount();
    for (;;) {
        clock.Advance(dvLib::CDllRecord::IdleMilliseconds + 1);
        const HRESULT hr = sweep();
        if (hr != dvLib::DV_S_FALSE || GetTickCount() - start > withinMs) return hr;
        Sleep(5);
    }
}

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

// An interface pointer released when the test leaves its scope, whose
// storage a creation call fills.
template <class T = dvLib::IBase> class Held : public dvLib::CObjectPtr<T> {
public:
    // Gives back what is held and hands out the pointer itself: the smart
    // pointer is nothing but that pointer, so its address is the pointer's.
    void** Out() {
        static_assert(std::is_standard_layout<dvLib::CObjectPtr<T>>::value &&
                          sizeof(dvLib::CObjectPtr<T>) == sizeof(T*),
                      "CObjectPtr holds one interface pointer and nothing else");
        this->Release();
        return reinterpret_cast<void**>(static_cast<dvLib::CObjectPtr<T>*>(this));
    }
};

// A creation by path held inside the blocking fixture's factory while a sweep
// runs: its DLL looks idle then (no object yet, the last release ten minutes
// ago) and must stay loaded; the creation goes through, and once its object
// is gone the next sweep frees the DLL. create makes a probe from the path
// given, sweep is the same manager's sweep.
inline void SweepDuringABlockedCreation(const std::function<HRESULT(const wchar_t* path, void** out)>& create,
                                        const std::function<HRESULT()>& sweep) {
    const DWORD idle = dvLib::CDllRecord::IdleMilliseconds;
    const std::wstring path = FixturePath(L"lifetime_blocking");
    FakeClock clock(1000);
    {
        Held<IProbe> warmUp;
        ASSERT_EQ(create(path.c_str(), warmUp.Out()), dvLib::DV_S_OK);
    }
    HMODULE module = GetModuleHandleW(path.c_str());
    auto setGate = reinterpret_cast<PFN_SET_GATE>(reinterpret_cast<void*>(GetProcAddress(module, "SetGate")));
    ASSERT_NE(setGate, nullptr);
    testing_threads::Signal entered, proceed;
    setGate(entered.h, proceed.h);
    // The gate comes down before the DLL may be freed, and on any way out.
    struct Gate {
        PFN_SET_GATE setGate;
        void Open() {
            if (setGate) setGate(nullptr, nullptr);
            setGate = nullptr;
        }
        ~Gate() { Open(); }
    } gate{setGate};

    Held<IProbe> probe;
    HRESULT created = E_FAIL;
    testing_threads::Thread creator([&] { created = create(path.c_str(), probe.Out()); });
    // Whatever fails below, the creator is let through before it is joined.
    struct LetGo {
        testing_threads::Signal& proceed;
        ~LetGo() { proceed.Set(); }
    } letGo{proceed};
    ASSERT_TRUE(entered.Wait());
    clock.Advance(idle + 1);
    EXPECT_EQ(sweep(), dvLib::DV_S_FALSE);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), module);
    proceed.Set();
    ASSERT_EQ(creator.Join(10000), (DWORD)WAIT_OBJECT_0);
    gate.Open();
    EXPECT_EQ(created, dvLib::DV_S_OK);
    ASSERT_NE(probe.Get(), nullptr);

    probe.Release();
    // The sweep at the release finds the DLL without objects; the one after
    // the idle time frees it.
    EXPECT_EQ(sweep(), dvLib::DV_S_FALSE);
    clock.Advance(idle + 1);
    EXPECT_EQ(sweep(), dvLib::DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));
}

} // namespace lifetime_support
