# Typed persistence and the string, memory and digest objects as a reader of
# the item format's own sees them: the probe leaves every type's item and
# the objects' saved forms in a file, and Python parses it.
add_test(NAME brevik.PersistedValuesWriter COMMAND probe_persisted_values persisted_values.bin
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.PersistedValuesWriter PROPERTIES FIXTURES_SETUP brevik_persisted_values)
add_test(NAME brevik.PersistedValuesReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_persisted_values.py
                 ${CMAKE_CURRENT_BINARY_DIR}/persisted_values.bin)
set_tests_properties(brevik.PersistedValuesReader PROPERTIES FIXTURES_REQUIRED brevik_persisted_values)
