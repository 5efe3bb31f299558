// A class that only the object repository knows, created through a new
// instance factory in a silo of this process's own: the class's module is
// registered in the silo's OBJID key as an installer would, with reg.exe,
// below the "%DVROOTX64%" folder that the silo's token map names.
// Markers around each step let Wine's loader tracing show where the
// component DLL is loaded: once, by the first creation.
#include "dvObjectRepository.h"
#include "../../fixtures/lifetime_component.h"
#include "process_runner.h"
#include "silo_support.h"

using namespace dvLib;

int main() {
    silo_support::Isolated silo;
    if (!silo.Ok()) return 2;
    const GUID clsid = {0x7E5C0C01, 0x1F2E, 0x4B3C, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21}};
    const GUID unknown = {0x7E5C0C02, 0x1F2E, 0x4B3C, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21}};
    wchar_t name[40];
    StringFromGUID2(clsid, name, 40);
    std::wstring folder = testing_support::TestFolder();
    folder.pop_back();
    if (brevik_test::RegImport(silo_support::Section(L"Druvan\\PathExpansionMap") + L"\"DVROOTX64\"=" +
                                   brevik_test::RegText(folder) + L"\r\n" +
                                   silo_support::Section(std::wstring(L"OBJID\\") + name) + L"\"InProc64\"=" +
                                   brevik_test::RegText(L"%DVROOTX64%\\lifetime_tracking.dll") + L"\r\n",
                               L"/reg:32"))
        return 3;
    CInstanceFactoryImpl* factory = new CInstanceFactoryImpl;
    factory->AddRef();
    void* first = nullptr;
    void* second = nullptr;
    void* none = nullptr;
    fprintf(stderr, "marker: creating, here %d\n", (int)factory->IsRegisteredHere(clsid));
    HRESULT hr = factory->CreateInstance(clsid, IID_IProbe, &first);
    fprintf(stderr, "marker: created 0x%08lX, here %d\n", (unsigned long)hr, (int)factory->IsRegisteredHere(clsid));
    hr = factory->CreateInstance(clsid, IID_IProbe, &second);
    fprintf(stderr, "marker: created again 0x%08lX\n", (unsigned long)hr);
    hr = factory->CreateInstance(unknown, IID_IProbe, &none);
    fprintf(stderr, "marker: unknown 0x%08lX, here %d\n", (unsigned long)hr, (int)factory->IsRegisteredHere(unknown));
    if (first) static_cast<IBase*>(first)->Release();
    if (second) static_cast<IBase*>(second)->Release();
    factory->Release();
    fprintf(stderr, "marker: end\n");
    return 0;
}
