// A component DLL built against the library: its objects count in its own
// live-object count and report its own base address when they die.
#include "fixture_component.h"

namespace {

LONG g_finalReleases;
LONG g_destroyed;

class CWidget : public dvLib::CObjectImpl<CWidget, IWidget, IGadget> {
public:
    DV_BEGIN_INTERFACE_TABLE(CWidget)
    DV_INTERFACE_ENTRY(IID_IWidget, IWidget)
    DV_INTERFACE_ENTRY(IID_IWidgetAlias, IWidget)
    DV_INTERFACE_ENTRY(IID_IGadget, IGadget)
    DV_END_INTERFACE_TABLE()

    ~CWidget() override { InterlockedIncrement(&g_destroyed); }
    void OnFinalRelease() override { InterlockedIncrement(&g_finalReleases); }
    int Value() override { return 7; }
    int Size() override { return 3; }
};

} // namespace

extern "C" {

ULONG GetObjectCount() { return (ULONG)dvLib::ModuleObjectCount(); }

// Follows the library's creating pattern, then reports to the manager given.
IWidget* CreateWidget(dvLib::IModuleLifetimeMgr* manager) {
    CWidget* widget = new (std::nothrow) CWidget;
    if (!widget) return nullptr;
    widget->AddRef();
    if (dvLib::DvFailed(widget->AttachToModule(manager))) {
        widget->Release();
        return nullptr;
    }
    return widget;
}

LONG FinalReleases() { return g_finalReleases; }
LONG Destroyed() { return g_destroyed; }
}
