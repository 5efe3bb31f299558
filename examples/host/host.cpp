// example_host.exe: a host of the class library. It creates an object by
// class identifier through the process-wide instance factory, which finds
// the component DLL in the object repository (the registry of the silo that
// isolate.ini names), loads it and asks its factory; then it calls the
// object and lets it go.
#include "dvInstanceFactory.h"
#include "dvIsolation.h"
#include "dvObjectRepository.h"
#include "greeter.h"
#include <stdio.h>

using namespace dvLib;

namespace {

// The component's own count of live objects, as the library reads it.
long ObjectsIn(const wchar_t* dll) {
    HMODULE module = ::GetModuleHandleW(dll);
    auto count = module ? reinterpret_cast<PFN_GET_OBJECT_COUNT>(
                              reinterpret_cast<void*>(::GetProcAddress(module, "GetObjectCount")))
                        : nullptr;
    return count ? (long)count() : -1;
}

} // namespace

int main() {
    // brevik.dll found isolate.ini beside itself: the silo's configuration
    // lies below this key of HKEY_LOCAL_MACHINE, in the 32-bit view.
    const wchar_t* root = CIsolation::GetRegistryRoot();
    if (!root) {
        printf("not isolated: no isolate.ini with a silo beside brevik.dll\n");
        return 1;
    }
    printf("registry root: HKLM\\%ls\n", root);

    CStringW path;
    if (!GetObjectPath(CLSID_Greeter, path)) {
        printf("the object repository does not know the greeter: is it registered under OBJID?\n");
        return 2;
    }
    printf("component: %ls\n", path.GetString());

    // The process-wide factory: no reference is handed out with it.
    IInstanceFactory* factory = CInstanceFactory::GetInstance();
    if (!factory) return 3;
    void* made = nullptr;
    const HRESULT hr = factory->CreateInstance(CLSID_Greeter, IID_IGreeter, &made);
    printf("CreateInstance: 0x%08lX\n", (unsigned long)hr);
    if (DvFailed(hr) || !made) return 4;

    // The factory's reference is ours now; the smart pointer gives it back.
    CObjectPtr<IGreeter> greeter(static_cast<IGreeter*>(made));
    wchar_t text[64];
    if (DvFailed(greeter->Greet(L"host", text, 64))) return 5;
    printf("%ls (greetings: %ld)\n", text, greeter->Count());
    printf("live objects in the component: %ld\n", ObjectsIn(path));
    greeter.Release();
    printf("after the last Release: %ld\n", ObjectsIn(path));
    return 0;
}
