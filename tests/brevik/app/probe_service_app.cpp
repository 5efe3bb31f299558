// The service application test host (service_app_host.h).
#include "service_app_host.h"

int main() {
    using namespace service_app_host;
    CHostApp<dvLib::CServiceApp> app;
    return app.Main(OwnName().c_str(), DisplayName().c_str(), kDescription, nullptr, kAccepted);
}
