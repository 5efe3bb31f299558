# The service tests start services in the prefix's service control manager,
# which cannot start two at once (service_host.h): ctest runs them one at a
# time. A later program that starts services takes the same lock.
set(brevik_service_RESOURCE_LOCK brevik_service_manager)
