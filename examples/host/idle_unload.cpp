// example_idle_unload.exe: the idle unloading of the example component, as a
// host sees it. The greeter's DLL must stay loaded while a greeter lives,
// also after a creation that failed inside the component's tracking factory
// (an interface the greeter does not have: the factory makes a greeter, and
// releases it again when the query fails), and must go once every greeter
// has been gone for ten minutes. The library's clock is replaced, so the
// ten minutes pass at once; the idle sweep is the one a host can ask for: a
// DLL goes in a sweep only when an earlier one found it without objects.
#include "dvInstanceFactory.h"
#include "dvModuleLifetimeMgr.h"
#include "dvObjectRepository.h"
#include "greeter.h"
#include <stdio.h>

using namespace dvLib;

namespace {

// {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3CFF}: an interface the greeter lacks.
constexpr GUID IID_Lacking = {0x6F1B2C3D, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0xFF}};
const DWORD TenMinutes = CDllRecord::IdleMilliseconds;

volatile DWORD g_now = 1000;
DWORD WINAPI Now() { return g_now; }

int g_failures = 0;

void Check(bool ok, const char* what) {
    printf("%s: %s\n", what, ok ? "yes" : "NO");
    if (!ok) ++g_failures;
}

HRESULT Sweep() {
    CModuleLifetimeClient* client = new CModuleLifetimeClient;
    client->AddRef();
    const HRESULT hr = client->FreeUnusedDlls(nullptr);
    client->Release();
    return hr;
}

HRESULT Create(const GUID& iid, void** out) {
    return CInstanceFactory::GetInstance()->CreateInstance(CLSID_Greeter, iid, out);
}

// A greeter, then a creation that fails, then ten idle minutes and a sweep:
// with the first greeter still alive the DLL stays (and the greeter still
// greets); once it is released and ten more minutes pass, the DLL goes.
bool Run(const wchar_t* dll, bool firstLives) {
    printf("-- %s\n", firstLives ? "a greeter lives through the failed creation" : "no greeter lives");
    void* made = nullptr;
    HRESULT hr = Create(IID_IGreeter, &made);
    Check(hr == DV_S_OK && made, "the greeter is made");
    if (!made) return false;
    IGreeter* greeter = static_cast<IGreeter*>(made);
    if (!firstLives) {
        greeter->Release();
        greeter = nullptr;
    }
    void* lacking = nullptr;
    hr = Create(IID_Lacking, &lacking);
    printf("CreateInstance with an interface the greeter lacks: 0x%08lX\n", (unsigned long)hr);
    Check(hr == DV_E_NOINTERFACE && !lacking, "the creation fails without an object");

    // The sweep when the host lets go finds the DLL without greeters (or
    // not); the one ten minutes later frees it.
    Sweep();
    g_now += TenMinutes + 1;
    if (greeter) {
        hr = Sweep();
        printf("sweep with a greeter alive: 0x%08lX\n", (unsigned long)hr);
        const bool loaded = ::GetModuleHandleW(dll) != nullptr;
        Check(loaded, "the DLL stays loaded under the live greeter");
        // A call into a freed DLL would end this process: leave the greeter.
        if (!loaded) return false;
        wchar_t text[64];
        Check(greeter->Greet(L"host", text, 64) == DV_S_OK, "the greeter still greets");
        greeter->Release();
        Sweep();
        g_now += TenMinutes + 1;
    }
    hr = Sweep();
    printf("sweep ten minutes after the last greeter: 0x%08lX\n", (unsigned long)hr);
    Check(hr == DV_S_OK && !::GetModuleHandleW(dll), "the DLL is freed");
    return true;
}

} // namespace

int main() {
    CStringW path;
    if (!GetObjectPath(CLSID_Greeter, path)) {
        printf("the object repository does not know the greeter: is it registered under OBJID?\n");
        return 2;
    }
    if (!CInstanceFactory::GetInstance()) return 3;
    const PFN_TICK_SOURCE previous = CDllLifetimeMgrLocal::SetTickSource(&Now);
    const bool ran = Run(path, true) && Run(path, false);
    CDllLifetimeMgrLocal::SetTickSource(previous);
    if (!ran || g_failures) {
        printf("idle unloading: %d failed\n", g_failures);
        return 1;
    }
    printf("idle unloading: ok\n");
    return 0;
}
