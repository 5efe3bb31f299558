# The service application runs under the manager start services, one at a
# time with the service tests (service.cmake).
set(brevik_service_app_scm_RESOURCE_LOCK brevik_service_manager)
# A host's report insert strings, as the event log receives them: /Remove
# reports the removal with the display name (and leaves nothing behind).
add_test(NAME brevik.ServiceApp.EventReport COMMAND probe_service_app /Remove)
set_tests_properties(brevik.ServiceApp.EventReport PROPERTIES ENVIRONMENT "WINEDEBUG=-all,+eventlog"
                     PASS_REGULAR_EXPRESSION "ReportEventW L\"Dv App Test probe_service_app\"")
# The end of the session reaches every window of the prefix, and wineboot
# then ends their processes: it runs alone (message_window_thread.cmake).
add_test(NAME brevik.ServiceApp.SessionEnd COMMAND probe_service_app_session)
set_tests_properties(brevik.ServiceApp.SessionEnd PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
