# The DbgHelp folder tests ask for an explicit dump: a dump service
# registered by the crash tests ("daRedOve") would take it, so they run under
# the service manager's lock as those do.
set(brevik_debug_options_dbghelp_RESOURCE_LOCK brevik_service_manager)

# The dump that the system's DbgHelp wrote for them, as a reader that shares
# no code with the library sees it.
set(brevik_debug_options_dbghelp_FIXTURES_SETUP brevik_debug_options_dumps)
add_test(NAME brevik.DebugOptionsDumpReader
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_crash_dumps.py ${BREVIK_OBJ2YAML}
          ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/crash_dumps options-system)
set_tests_properties(brevik.DebugOptionsDumpReader PROPERTIES FIXTURES_REQUIRED brevik_debug_options_dumps)
