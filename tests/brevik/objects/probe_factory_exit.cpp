// The process-wide instance factory holding a component DLL's factory when
// the library goes: the marker fixture is registered on it by path (the
// entry keeps the fixture's factory and a module reference of its own), one
// object is created and released, and then
//   return   the process ends by returning from main,
//   exit     the process ends by ExitProcess,
//   unload   the same is done in a copy of the library, which is then freed
//            while the process goes on.
// The fixture writes its own markers (its factory released, its detach, any
// call after the detach) to the standard error, beside the probe's.
#include "dvInstanceFactory.h"
#include "../../fixtures/lifetime_component.h"
#include "process_runner.h"
#include "registry_witness.h"
#include <stdio.h>
#include <string>

using namespace dvLib;

namespace {

// {5C7E2A10-3B1D-4E8F-A6C2-9D0F1E2B3A51}
constexpr GUID CLSID_Marked = {0x5C7E2A10, 0x3B1D, 0x4E8F, {0xA6, 0xC2, 0x9D, 0x0F, 0x1E, 0x2B, 0x3A, 0x51}};

void Marker(const char* text, HRESULT hr) {
    fprintf(stderr, "marker: %s 0x%08lX\n", text, (unsigned long)hr);
    fflush(stderr);
}

// Registers the fixture on the factory and makes and drops one object.
bool UseFixture(IInstanceFactory* factory) {
    if (!factory) return false;
    const std::wstring path = testing_support::TestFolder() + L"lifetime_marker.dll";
    HRESULT hr = factory->RegisterFactoryModule(CLSID_Marked, path.c_str());
    Marker("registered", hr);
    if (hr != DV_S_OK) return false;
    void* object = nullptr;
    hr = factory->CreateInstance(CLSID_Marked, IID_IProbe, &object);
    if (object) static_cast<IProbe*>(object)->Release();
    Marker("created", hr);
    return hr == DV_S_OK && object;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "return" || mode == "exit") {
        if (!UseFixture(CInstanceFactory::GetInstance())) return 2;
        Marker("ending", 0);
        if (mode == "exit") ExitProcess(0);
        return 0;
    }
    if (mode != "unload") return 3;
    const std::wstring folder = testing_support::TestFolder() + L"factory-copy-" + brevik_test::Pid();
    HMODULE copy = brevik_test::LoadLibraryCopy(folder, L"factory_copy.dll");
    if (!copy) return 4;
    auto getInstance = brevik_test::Ordinal<IInstanceFactory* (*)()>(copy, 2341);
    const bool used = getInstance && UseFixture(getInstance());
    Marker("freeing the copy", 0);
    const BOOL freed = FreeLibrary(copy);
    brevik_test::LoadedCopies().clear();
    Marker("copy freed", freed ? 0 : E_FAIL);
    brevik_test::RemovePlacedFiles(folder);
    if (!used || !freed) return 5;
    fprintf(stderr, "marker: end\n");
    return 0;
}
