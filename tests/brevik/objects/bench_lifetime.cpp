// Creating and releasing an object by class identifier: the instance
// factory over an already loaded component DLL, against CoCreateInstance of
// an equivalent in-process COM class registered in this prefix. Medians of
// repeated timed loops; the ratio is the factory's time over COM's.
#include "../../fixtures/lifetime_component.h"
#include "dvInstanceFactory.h"
#include "bench_support.h"
#include "com_probe_registration.h"
#include "process_runner.h"
#include <algorithm>
#include <objbase.h>
#include <stdio.h>
#include <string>
#include <vector>

using namespace dvLib;
using testing_support::TestFolder;
using com_probe::CLSID_ComProbe;
using com_probe::ComRegistration;

namespace {

// Times seven batches of `iterations` calls each and returns the middle of the sorted per-call
// figures, samples[3], so up to three batches slowed by other work on the machine cannot drag the
// result up. The count divides the elapsed time, so it must be above zero.
template <class F> double MedianNanoseconds(int iterations, F&& once) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::vector<double> samples;
    for (int repeat = 0; repeat < 7; ++repeat) {
        LARGE_INTEGER begin, end;
        QueryPerformanceCounter(&begin);
        for (int i = 0; i < iterations; ++i) once();
        QueryPerformanceCounter(&end);
        // Counter ticks become nanoseconds per call: at 10,000,000 ticks a second, 20,000 calls
        // that take 40,000 ticks are 4,000,000 ns, or 200 ns each.
        samples.push_back((double)(end.QuadPart - begin.QuadPart) * 1e9 / (double)frequency.QuadPart / iterations);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main() {
    const std::wstring component = TestFolder() + L"lifetime_plain.dll";
    HMODULE module = LoadLibraryW(component.c_str());
    if (!module) {
        fprintf(stderr, "cannot load the component DLL\n");
        return 1;
    }
    CInstanceFactoryImpl* factory = new CInstanceFactoryImpl;
    factory->AddRef();
    if (DvFailed(factory->RegisterFactoryModule(CLSID_Probe, module))) {
        fprintf(stderr, "cannot register the component DLL\n");
        return 1;
    }

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComRegistration registration(TestFolder() + L"lifetime_comprobe.dll");
    // One untimed creation proves that the class works and makes COM load its server DLL, so that
    // cost stays out of the timed loop.
    IUnknown* warm = nullptr;
    if (!registration.ok() || FAILED(CoCreateInstance(CLSID_ComProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                      reinterpret_cast<void**>(&warm)))) {
        fprintf(stderr, "cannot create the COM class (registered: %d)\n", (int)registration.ok());
        return 1;
    }
    warm->Release();

    const int iterations = 20000;
    bool failed = false;
    // A failed creation has nothing to release, so it returns early; the loop goes on and the flag
    // turns the exit code to 1.
    double factoryNs = MedianNanoseconds(iterations, [&] {
        void* object = nullptr;
        if (DvFailed(factory->CreateInstance(CLSID_Probe, IID_IProbe, &object)) || !object) {
            failed = true;
            return;
        }
        // The cast from void* needs the returned interface pointer to be valid as an IBase pointer
        // too.
        static_cast<IBase*>(object)->Release();
    });
    double comNs = MedianNanoseconds(iterations, [&] { failed |= !com_probe::CreateAndRelease(); });
    printf("create+release through the instance factory: %.0f ns\n", factoryNs);
    printf("create+release through CoCreateInstance:     %.0f ns\n", comNs);
    printf("ratio (factory / CoCreateInstance): %.3f (target at most 0.5)\n", factoryNs / comNs);
    bench_support::Collect({"instance factory create+release vs COM", factoryNs, comNs, 0.5, true});

    // The factory was given this module, so it goes before FreeLibrary. The COM registration is
    // removed later still, when main returns; that touches only the registry and does not need COM
    // initialized.
    factory->Release();
    CoUninitialize();
    FreeLibrary(module);
    return failed ? 1 : 0;
}
