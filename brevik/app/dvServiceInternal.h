// What the service frame keeps to itself: a step between the manager's
// connection and Run.
#pragma once
#include "dvService.h"

namespace dvLib {
namespace detail {

// Called in ServiceMain once the manager has connected, before Run, with
// context; a result other than 0 stops the service with it as the service's
// specific exit code, and Run is not called. One per process, as the
// service object is; null: none.
typedef DWORD (*ServiceConnectedStep)(void* context);
void SetServiceConnectedStep(ServiceConnectedStep step, void* context);

} // namespace detail
} // namespace dvLib
