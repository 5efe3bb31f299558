# Collections holding objects, across processes: one process saves them and
# Python reads the bytes; Python writes golden and deeply nested streams; a
# process that never used the library's class factory loads both back.
add_test(NAME brevik.ObjectValuesWriter COMMAND probe_object_values save object_values.bin
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.ObjectValuesWriter PROPERTIES FIXTURES_SETUP brevik_object_values)
add_test(NAME brevik.ObjectValuesReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_object_values.py read
                 ${CMAKE_CURRENT_BINARY_DIR}/object_values.bin)
set_tests_properties(brevik.ObjectValuesReader PROPERTIES FIXTURES_REQUIRED brevik_object_values)
add_test(NAME brevik.ObjectValueStreams
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_object_values.py write
                 ${CMAKE_CURRENT_BINARY_DIR}/object_value_streams)
set_tests_properties(brevik.ObjectValueStreams PROPERTIES FIXTURES_SETUP brevik_object_value_streams)
add_test(NAME brevik.ObjectValuesLoadInAFreshProcess
         COMMAND probe_object_values load object_values.bin object_value_streams
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.ObjectValuesLoadInAFreshProcess PROPERTIES
                     FIXTURES_REQUIRED "brevik_object_values;brevik_object_value_streams")

# The loader's account of a library unloaded while its process-wide factory
# holds a component's factory: the component's factory is released while
# the component is loaded, then the component is detached and unloaded,
# and nothing calls into it after its detach.
add_test(NAME brevik.ClassFactoryLoaderWitness.UnloadReleasesTheComponentFirst COMMAND probe_factory_exit unload)
set_tests_properties(brevik.ClassFactoryLoaderWitness.UnloadReleasesTheComponentFirst PROPERTIES
  ENVIRONMENT "WINEDEBUG=-all,+loaddll"
  PASS_REGULAR_EXPRESSION "marker: created 0x00010000\r?\nmarker: freeing the copy 0x00000000\r?\nmarker: fixture factory released\r?\nmarker: fixture detached\r?\n[0-9a-f]+:trace:loaddll:free_modref Unloaded module L\"[^\"\n]*lifetime_marker\\.dll\" : native\r?\n([^\n]*\n)*marker: copy freed 0x00000000\r?\nmarker: end"
  FAIL_REGULAR_EXPRESSION "after its detach")
