# The crash road. The crash handler asks the dump service "daRedOve" first, a
# name the whole prefix shares, and the tests register a stand-in under it:
# every test that can reach the service runs under the service manager's
# lock, one at a time with the other service tests. That is every program
# in which a process crashes with a handler enabled, not only those that
# register the stand-in: a crash elsewhere in the prefix starts the stand-in
# a test registered, which then logs (or dumps) a stranger's crash, and the
# stranger's handler meets a service it did not expect.
set(brevik_crash_handler_RESOURCE_LOCK brevik_service_manager)
set(brevik_internal_crash_handler_RESOURCE_LOCK brevik_service_manager)

# Minidumps as a reader that shares no code with the library sees them: the
# crash tests leave their dumps in crash_dumps beside the programs, one folder
# per case with the facts the case expects (expect.txt), and obj2yaml reads
# them on the Linux side (started from Windows it prints nothing).
set(brevik_crash_handler_FIXTURES_SETUP brevik_crash_dumps)
find_program(BREVIK_OBJ2YAML obj2yaml REQUIRED)
add_test(NAME brevik.CrashDumpsReader
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_crash_dumps.py ${BREVIK_OBJ2YAML}
          ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/crash_dumps av new invalid pure service)
set_tests_properties(brevik.CrashDumpsReader PROPERTIES FIXTURES_REQUIRED brevik_crash_dumps)
