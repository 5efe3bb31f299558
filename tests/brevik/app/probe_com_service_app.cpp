// The COM service application test host (service_app_host.h), with a
// module object that logs its calls and fails them on request.
#include "service_app_host.h"

namespace {

using namespace service_app_host;

class CLoggingModule : public dvLib::IComServiceModule {
public:
    void Reserved1() override {}
    void Reserved2() override {}
    void Reserved3() override {}
    void Reserved4() override {}
    void Reserved5() override {}
    void Reserved6() override {}
    HRESULT Register(BOOL asService, const wchar_t* serviceName) override {
        Log("Register %d %s", asService, Narrow(serviceName).c_str());
        return Setting(L"RegisterFails") ? E_FAIL : S_OK;
    }
    HRESULT Unregister() override {
        Log("Unregister");
        return Setting(L"UnregisterFails") ? E_FAIL : S_OK;
    }
};

} // namespace

int main() {
    CLoggingModule module;
    CHostApp<dvLib::CComServiceApp> app;
    return app.Main(&module, OwnName().c_str(), DisplayName().c_str(), kDescription, nullptr, kAccepted);
}
