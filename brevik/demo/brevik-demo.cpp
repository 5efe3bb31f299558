// A small host of the class library: loads brevik.dll through its import
// library, as a product would, and shows a few of its services at work, then
// the main road: an object created by class id from a component that only
// the installation's registry names.
//
// It runs from an installation laid out by tools/demo.sh: brevik.dll and
// this program with an isolate.ini that names the silo, and the component
// "DemoTracker.dll" in the folder "Components" beside them.
#include <cstdio>
#include "demo_tracker.h"
#include "dvExceptionInfo.h"
#include "dvIsolation.h"
#include "dvModuleLifetimeMgr.h"
#include "dvObjectRepository.h"
#include "dvRegistry.h"
#include "dvStringConvert.h"
#include "dvSync.h"
#include "dvTrace.h"

namespace {

// Prints the number of arguments but not their contents, and identifies the trace unit by the
// first field of its GUID.
void WINAPI PrintTrace(void*, const GUID* guid, USHORT number, UCHAR level, ULONG, ULONG count,
                       const void* const* args, const ULONG* sizes) {
    std::printf("  trace: message %u of {%08lX-...} at level %u with %lu argument(s)\n", number, guid->Data1, level,
                count);
}

// Both ends are included. An ordinal has to fit in 16 bits, so 65535 is the highest that can be
// asked for; the int counter can step past it and end the loop.
int CountOrdinals(HMODULE dll, int first, int last) {
    int n = 0;
    for (int o = first; o <= last; ++o)
        if (::GetProcAddress(dll, MAKEINTRESOURCEA(o))) ++n;
    return n;
}

// The managers' clock: the system's, moved on by the demo.
volatile DWORD g_clockOffset = 0;
// Adding to the offset makes idle time appear to pass without waiting. The sum wraps modulo 2^32,
// as the tick count itself does.
DWORD WINAPI DemoClock() { return ::GetTickCount() + g_clockOffset; }

const wchar_t* YesNo(bool b) { return b ? L"yes" : L"no"; }

// GetModuleHandleW takes no reference, so asking does not keep the DLL loaded and cannot distort
// the sweeps.
bool IsLoaded(const wchar_t* dll) { return ::GetModuleHandleW(dll) != nullptr; }

// Uses a client just for this call. The result is saved first, because Release gives up the only
// reference taken here.
HRESULT Sweep() {
    dvLib::CModuleLifetimeClient* client = new dvLib::CModuleLifetimeClient;
    client->AddRef();
    HRESULT hr = client->FreeUnusedDlls(nullptr);
    client->Release();
    return hr;
}

// What an installer writes for the component, in the 32-bit view below the
// silo's registry root; removed again at the end.
class CInstallerEntries {
public:
    CInstallerEntries(const wchar_t* root, const CStringW& clsid) : m_root(root), m_clsid(clsid) {}
    // Stops at the first step that fails and leaves what was already written for Remove to clean
    // up. Writing below HKEY_LOCAL_MACHINE normally needs administrator rights.
    bool Write(const CStringW& components, const wchar_t* path) {
        dvLib::CRegistry map, objid;
        return map.Create(HKEY_LOCAL_MACHINE, m_root + L"\\Druvan\\PathExpansionMap", KEY_ALL_ACCESS | KEY_WOW64_32KEY, 0) &&
               map.SetStringValue(L"DVROOTX64", components) &&
               objid.Create(HKEY_LOCAL_MACHINE, m_root + L"\\OBJID\\" + m_clsid, KEY_ALL_ACCESS | KEY_WOW64_32KEY, 0) &&
               objid.SetStringValue(L"InProc64", path);
    }
    // The value and key written; then the keys above them, as far as they
    // hold nothing else.
    void Remove() {
        // MainRoad calls this explicitly and the destructor calls it again; the flag turns the
        // second call into nothing.
        if (m_bRemoved) return;
        m_bRemoved = true;
        dvLib::CRegistry map;
        if (map.Open(HKEY_LOCAL_MACHINE, m_root + L"\\Druvan\\PathExpansionMap", KEY_ALL_ACCESS | KEY_WOW64_32KEY, FALSE))
            map.DeleteValue(L"DVROOTX64");
        // Children come before their parents, because a key that still has subkeys cannot be
        // deleted. Each deletion may leave the next key empty and so removable in its turn.
        const CStringW keys[] = {m_root + L"\\OBJID\\" + m_clsid, m_root + L"\\OBJID",
                                 m_root + L"\\Druvan\\PathExpansionMap", m_root + L"\\Druvan", m_root};
        for (const CStringW& key : keys) {
            HKEY opened = nullptr;
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS) continue;
            // Starting at 1 means that a failed query makes the key look occupied, and it is left
            // in place.
            DWORD subkeys = 1, values = 1;
            ::RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr);
            ::RegCloseKey(opened);
            // The component's own key goes with its value.
            if (subkeys == 0 && (values == 0 || key == keys[0]))
                ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key, KEY_WOW64_32KEY, 0);
        }
    }
    // Covers the early returns of MainRoad, including a Write that failed halfway.
    ~CInstallerEntries() { Remove(); }

private:
    CStringW m_root;
    CStringW m_clsid;
    bool m_bRemoved = false;
};

// Returns 0 when the object was created and the demo ran through, 1 when an earlier step stopped
// it; main passes this on as the exit code.
int MainRoad() {
    std::printf("\n== The main road: an object created by class id ==\n");
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    CStringW folder(exe);
    // Cuts off the last backslash and the file name: for C:\demo\brevik-demo.exe, 23 - 16 = 7
    // characters remain, C:\demo.
    folder.Truncate(folder.GetLength() - (int)wcslen(wcsrchr(exe, L'\\')));
    const wchar_t* silo = dvLib::CIsolation::GetSilo();
    const wchar_t* root = dvLib::CIsolation::GetRegistryRoot();
    // Tested before anything is written, since every entry goes below the registry root.
    if (!silo || !root) {
        std::printf("This installation is not isolated: isolate.ini beside brevik.dll names no silo.\n"
                    "Run the demo from the layout that tools/demo.sh makes.\n");
        return 1;
    }
    std::printf("Installation %ls, silo %ls (from isolate.ini)\n", folder.GetString(), silo);

    CStringW clsid;
    dvLib::GuidToStringW(CLSID_DemoTracker, clsid);
    // The percent signs are stored as they stand. The folder that belongs to the name is written
    // separately, as the DVROOTX64 value of the path expansion map.
    const wchar_t* stored = L"%DVROOTX64%\\DemoTracker.dll";
    std::printf("\n1. The installer registers the component, in the 32-bit view below HKLM\\%ls:\n", root);
    // From here on, every way out of this function also removes the entries.
    CInstallerEntries entries(root, clsid);
    const CStringW components = folder + L"\\Components";
    if (!entries.Write(components, stored)) {
        std::printf("   cannot write the registry entries\n");
        return 1;
    }
    std::printf("   Druvan\\PathExpansionMap  DVROOTX64 = %ls\n", components.GetString());
    std::printf("   OBJID\\%ls  InProc64 = %ls\n", clsid.GetString(), stored);

    std::printf("\n2. The object repository finds it:\n");
    CStringW path;
    const bool registered = dvLib::IsObjectRegistered(CLSID_DemoTracker);
    const bool found = dvLib::GetObjectPath(CLSID_DemoTracker, path);
    std::printf("   IsObjectRegistered: %ls\n", YesNo(registered));
    std::printf("   GetObjectPath:      %ls\n", found ? path.GetString() : L"(none)");
    if (!registered || !found) return 1;

    std::printf("\n3. A new instance factory creates the object by class id:\n");
    // Set before the component is first loaded, so that loading and sweeping go by the same clock.
    // It is reset to null once the sweeps are done.
    dvLib::CDllLifetimeMgrLocal::SetTickSource(&DemoClock);
    dvLib::CInstanceFactoryImpl* factory = new dvLib::CInstanceFactoryImpl;
    factory->AddRef();
    std::printf("   IsRegisteredHere before: %ls\n", YesNo(factory->IsRegisteredHere(CLSID_DemoTracker)));
    std::printf("   DemoTracker.dll loaded before: %ls\n", YesNo(IsLoaded(path)));
    void* made = nullptr;
    const HRESULT hr = factory->CreateInstance(CLSID_DemoTracker, IID_IDemoTracker, &made);
    std::printf("   CreateInstance: 0x%08lX\n", (unsigned long)hr);
    // A success code with a null pointer is treated as a failure too, because the pointer is used
    // right after this.
    if (dvLib::DvFailed(hr) || !made) {
        factory->Release();
        return 1;
    }
    IDemoTracker* tracker = static_cast<IDemoTracker*>(made);
    std::printf("   IsRegisteredHere after:  %ls\n", YesNo(factory->IsRegisteredHere(CLSID_DemoTracker)));
    // Comparing the object's own module with the handle found under the repository's path shows
    // that the object came from that very DLL.
    std::printf("   DemoTracker.dll loaded:  %ls (the object was made there: %ls)\n", YesNo(IsLoaded(path)),
                YesNo(tracker->Module() == ::GetModuleHandleW(path)));
    // Initialisers in one declaration run from left to right, so a new object prints 1, 2, 3. As
    // arguments of printf the calls would have no fixed order.
    LONG first = tracker->Track(), second = tracker->Track(), third = tracker->Track();
    std::printf("   the object tracks: %ld, %ld, %ld\n", first, second, third);

    std::printf("\n4. The object is released, and idle DLLs are swept:\n");
    // The demo's only reference to the object; tracker must not be used after this.
    tracker->Release();
    const HRESULT early = Sweep();
    std::printf("   sweep now:              0x%08lX (nothing freed), DemoTracker.dll still loaded: %ls\n",
                (unsigned long)early,
                YesNo(IsLoaded(path)));
    // Moves the clock one millisecond beyond the idle limit, so the second sweep finds the DLL
    // idle for long enough although hardly any real time has passed.
    g_clockOffset = dvLib::CDllRecord::IdleMilliseconds + 1;
    const HRESULT late = Sweep();
    std::printf("   sweep %lu ms later: 0x%08lX (a DLL freed), DemoTracker.dll still loaded: %ls\n",
                (unsigned long)(dvLib::CDllRecord::IdleMilliseconds + 1), (unsigned long)late, YesNo(IsLoaded(path)));
    factory->Release();
    dvLib::CDllLifetimeMgrLocal::SetTickSource(nullptr);
    // Called here rather than left to the destructor, so that the check below sees the registry
    // after the removal.
    entries.Remove();
    HKEY left = nullptr;
    // Looks in the same 32-bit view that the entries were written to; the other view could lack
    // the key in any case.
    const bool kept = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, CStringW(root) + L"\\OBJID\\" + clsid, 0,
                                      KEY_READ | KEY_WOW64_32KEY, &left) == ERROR_SUCCESS;
    if (left) ::RegCloseKey(left);
    std::printf("\n5. The installer's entries are removed: OBJID\\%ls still there: %ls\n", clsid.GetString(),
                YesNo(kept));
    return 0;
}

} // namespace

int main() {
    // The import library had the DLL loaded before main began, so a lookup is enough and there is
    // no reference to give back.
    HMODULE dll = ::GetModuleHandleW(L"brevik.dll");
    std::printf("brevik.dll loaded at %p; %d exports by ordinal in 128..65535\n", (void*)dll,
                CountOrdinals(dll, 128, 65535));

    std::printf("\nAn exception record, as a catch clause fills it:\n");
    dvLib::CExceptionInfo info;
    info.SetType(dvLib::CExceptionInfo::TypeAtlException);
    info.SetName(L"CAtlException");
    info.SetDescription(L"0x80004005");
    info.SetFile(L"..\\Source\\dvDemo");
    info.SetLine(42);
    info.SetContext(L"demo");
    std::printf("  %ls\n", info.Format());

    std::printf("\nA critical section behind a scoped lock:\n");
    dvLib::CCriticalSection cs;
    std::printf("  Lock with a 5000 ms timeout (a critical section cannot time out, so it says so):\n");
    // The sink is in place for this one Lock only, which keeps trace messages from the later steps
    // out of the output.
    dvLib::SetTraceSink(PrintTrace, nullptr, 5, 0xFFFFFFFF);
    cs.Lock(5000, FALSE);
    dvLib::SetTraceSink(nullptr, nullptr, 0, 0);
    cs.Unlock();
    {
        dvLib::CScopedLock lock(&cs, INFINITE, FALSE);
        // The TryLock among the arguments really takes the lock a second time.
        std::printf("  locked: %s, held by this thread (TryLock from here: %s, recursive)\n",
                    lock.IsLocked() ? "yes" : "no", cs.TryLock() ? "yes" : "no");
        // Gives back that second hold; without it the section would still be held after the guard
        // has released its own.
        cs.Unlock();
    }
    std::printf("  after the guard: TryLock %s\n", cs.TryLock() ? "succeeds" : "fails");
    // Pairs with the TryLock made inside the printf call above.
    cs.Unlock();
    return MainRoad();
}
