// The object repository and the instance factory's fallback to it, in a
// silo of this process's own, side by side with CoCreateInstance of the
// equivalent in-process COM class: create and release of a class the
// fallback registered, against the same class registered ahead through the
// library's manager with flags 1; repository hits; and the time of the
// first creation, which loads the repository.
#include "../../fixtures/lifetime_component.h"
#include "bench_support.h"
#include "com_probe_registration.h"
#include "dvObjectRepository.h"
#include "dvPathExpansion.h"
#include "process_runner.h"
#include "silo_support.h"

using namespace dvLib;
using bench_support::Measure;
using bench_support::Print;
using bench_support::Result;

namespace {

const GUID CLSID_Component = {0x7E5C0D01, 0x1F2E, 0x4B3C, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21}};

std::wstring Folder() {
    std::wstring folder = testing_support::TestFolder();
    folder.pop_back();
    return folder;
}

BOOL RootIsTestFolder(const wchar_t* name, CStringW& value) {
    if (wcscmp(name, L"dvrootx64")) return FALSE;
    value = Folder().c_str();
    return TRUE;
}

bool CreateAndRelease(IInstanceFactory* factory) {
    void* object = nullptr;
    if (DvFailed(factory->CreateInstance(CLSID_Component, IID_IProbe, &object)) || !object) return false;
    static_cast<IBase*>(object)->Release();
    return true;
}

} // namespace

int main() {
    silo_support::Isolated silo;
    wchar_t name[40];
    StringFromGUID2(CLSID_Component, name, 40);
    if (!silo.Ok() ||
        brevik_test::RegImport(silo_support::Section(L"Druvan\\PathExpansionMap") + L"\"DVROOTX64\"=" +
                                   brevik_test::RegText(Folder()) + L"\r\n" +
                                   silo_support::Section(std::wstring(L"OBJID\\") + name) + L"\"InProc64\"=" +
                                   brevik_test::RegText(L"%DVROOTX64%\\lifetime_tracking.dll") + L"\r\n",
                               L"/reg:32")) {
        fprintf(stderr, "cannot register the class in a silo\n");
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    com_probe::ComRegistration registration(testing_support::TestFolder() + L"lifetime_comprobe.dll");
    bool failed = !registration.ok();
    auto com = [&](long n) {
        for (long i = 0; i < n; ++i) failed |= !com_probe::CreateAndRelease();
    };

    // The first creation: a miss in the factory, the repository's first load
    // (both sources), the managed entry and the component DLL's load.
    CInstanceFactoryImpl* fallback = new CInstanceFactoryImpl;
    fallback->AddRef();
    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    failed |= !CreateAndRelease(fallback);
    QueryPerformanceCounter(&end);
    const double firstUs = (double)(end.QuadPart - begin.QuadPart) * 1e6 / (double)frequency.QuadPart;

    CInstanceFactoryImpl* ahead = new CInstanceFactoryImpl;
    ahead->AddRef();
    CStringW path;
    failed |= !GetObjectPath(CLSID_Component, path) ||
              DvFailed(ahead->RegisterManagedModule(CLSID_Component, path, GetLibraryModuleLifetimeMgr(), 1));
    // The two factories hold the same kind of entry once the first has
    // registered the class, so they are timed call by call in turn (the
    // order swapped every time) and the medians compared: drift and spikes
    // of a busy machine weigh on both alike.
    const long n = 20000;
    std::vector<double> fallbackSamples, aheadSamples;
    LARGE_INTEGER t0, t1, t2;
    for (long i = 0; i < n; ++i) {
        CInstanceFactoryImpl* firstFactory = i % 2 ? ahead : fallback;
        CInstanceFactoryImpl* secondFactory = i % 2 ? fallback : ahead;
        QueryPerformanceCounter(&t0);
        failed |= !CreateAndRelease(firstFactory);
        QueryPerformanceCounter(&t1);
        failed |= !CreateAndRelease(secondFactory);
        QueryPerformanceCounter(&t2);
        const double first = (double)(t1.QuadPart - t0.QuadPart) * 1e9 / (double)frequency.QuadPart;
        const double second = (double)(t2.QuadPart - t1.QuadPart) * 1e9 / (double)frequency.QuadPart;
        (i % 2 ? aheadSamples : fallbackSamples).push_back(first);
        (i % 2 ? fallbackSamples : aheadSamples).push_back(second);
    }
    const double fallbackNs = bench_support::Median(fallbackSamples);
    const double aheadNs = bench_support::Median(aheadSamples);
    const double comNs = Measure(com, n, 7);

    const double registeredNs = Measure([&](long k) {
        for (long i = 0; i < k; ++i) failed |= !IsObjectRegistered(CLSID_Component);
    }, 200000, 7);
    auto getPath = [&](long k) {
        CStringW expanded;
        for (long i = 0; i < k; ++i) failed |= !GetObjectPath(CLSID_Component, expanded);
    };
    const double mapNs = Measure(getPath, 2000, 7);
    CPathExpansion::SetCallback(&RootIsTestFolder);
    const double callbackNs = Measure(getPath, 200000, 7);
    CPathExpansion::SetCallback(nullptr);

    printf("first creation (repository load, entry, DLL load): %.0f us\n", firstUs);
    Print(Result{"fallback-registered create+release vs ahead", fallbackNs, aheadNs, 1.1, true});
    Print(Result{"fallback-registered create+release vs COM", fallbackNs, comNs, 0.5, true});
    Print(Result{"IsObjectRegistered hit vs COM create", registeredNs, comNs, 0.05, true});
    Print(Result{"GetObjectPath hit, callback token vs COM", callbackNs, comNs, 0.05, true});
    Print(Result{"GetObjectPath hit, registry map vs COM", mapNs, comNs, 2.5, true});

    fallback->Release();
    ahead->Release();
    CoUninitialize();
    return failed ? 1 : 0;
}
