# Outside witnesses of the log files and the event log. The probe writes log
# files under a fixed clock; a Python reader that shares no code with the
# library checks their bytes on the Linux side, after it.
add_test(NAME brevik.LogFilesWriter COMMAND probe_log_files)
set_tests_properties(brevik.LogFilesWriter PROPERTIES FIXTURES_SETUP brevik_log_files)
add_test(NAME brevik.LogFilesReader
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_log_files.py $<TARGET_FILE_DIR:probe_log_files>/log_files_out)
set_tests_properties(brevik.LogFilesReader PROPERTIES FIXTURES_REQUIRED brevik_log_files)

# Wine keeps no events; its event-log tracing prints every insert string at
# the level of its type (err: error, warn: warning, trace: the others). The
# reports of flags 1 and 2 appear in order, and nothing of flags 0.
add_test(NAME brevik.EventLogWitness.ReportsReachTheSystem COMMAND probe_event_log)
set_tests_properties(brevik.EventLogWitness.ReportsReachTheSystem PROPERTIES
  ENVIRONMENT "WINEDEBUG=-all,+eventlog"
  PASS_REGULAR_EXPRESSION "marker: flags 1\r?\n[0-9a-f]+:err:eventlog:ReportEventW L\"witness error 1\\\\r\\\\n\"\r?\n[0-9a-f]+:warn:eventlog:ReportEventW L\"witness warning\"\r?\n[0-9a-f]+:warn:eventlog:ReportEventW L\"second string\"\r?\n[0-9a-f]+:trace:eventlog:ReportEventW L\"witness installed\"\r?\nmarker: flags 2\r?\n[0-9a-f]+:err:eventlog:ReportEventW L\"witness registered late\\\\r\\\\n\"\r?\nmarker: flags 0\r?\nmarker: end")
