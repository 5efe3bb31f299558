// Loads and frees modules between markers on standard error, where Wine's
// loader tracing places its "Loaded" and "Unloaded module" lines in order.
//   refused    each incomplete store module: loaded, refused, unloaded
//   destroy    a client with an open key is destroyed: the module's close
//              call comes before the unload
//   directory  a token-directory load of a missing file frees the module
//              held, bad arguments do not
// The store scenarios place the module in the system folder and remove it.
#include "dvModule.h"
#include "dvPathExpansion.h"
#include "dvStoreClient.h"
#include "store_support.h"
#include <stdio.h>
#include <string.h>

using namespace dvLib;
using namespace store_support;

namespace {

void Marker(const char* format, long value) {
    fprintf(stderr, "marker: ");
    fprintf(stderr, format, value);
    fprintf(stderr, "\n");
}

int Refused() {
    const int ordinals[] = {1, 3, 4, 5, 7, 8, 11, 14, 18};
    for (int lacking : ordinals) {
        if (!PlaceStoreModule(L"talstore_no" + std::to_wstring(lacking))) return 2;
        Marker("lacking %ld", lacking);
        CStoreClient client;
        if (client.Load()) return 3;
        Marker("refused %ld", client.GetLastError());
    }
    return 0;
}

int Destroy() {
    if (!PlaceStoreModule(L"talstore_full")) return 2;
    auto* client = new CStoreClient;
    const bool opened = client->Open(kStoreRootMachine, "Key", kStoreRead, TRUE);
    Marker("destroying %ld", opened ? 1 : 0);
    delete client;
    Marker("still loaded %ld", StoreModuleLoaded() ? 1 : 0);
    return opened ? 0 : 3;
}

BOOL Root(const wchar_t* name, CStringW& value) {
    if (wcscmp(name, L"dvrootx64") != 0) return FALSE;
    value = (testing_support::TestFolder() + L"dirload").c_str();
    return TRUE;
}

int Directory() {
    CPathExpansion::SetCallback(Root);
    CModule module;
    if (!module.LoadFromDirectory(L"dirload_outer.dll", L"%DVROOTX64%")) return 2;
    Marker("bad arguments %ld", 0);
    module.LoadFromDirectory(L"", L"%DVROOTX64%");
    module.LoadFromDirectory(L"dirload_outer.dll", L"%NOSUCH%");
    Marker("kept %ld", module.IsLoaded() ? 1 : 0);
    module.LoadFromDirectory(L"brevik_no_such_module.dll", L"%DVROOTX64%");
    Marker("emptied %ld", module.IsLoaded() ? 0 : 1);
    CPathExpansion::SetCallback(NULL);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* scenario = argc > 1 ? argv[1] : "";
    int result = 1;
    if (!strcmp(scenario, "refused")) result = Refused();
    if (!strcmp(scenario, "destroy")) result = Destroy();
    if (!strcmp(scenario, "directory")) result = Directory();
    RemoveStoreModule();
    Marker("end %ld", result);
    return result;
}
