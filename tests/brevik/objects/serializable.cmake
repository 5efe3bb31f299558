# Values saved through a file stream as a reader of the item format's own
# sees them: the probe leaves two saved values in a file, and Python parses it.
add_test(NAME brevik.SerializedValuesWriter COMMAND probe_serialized_values serialized_values.bin
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.SerializedValuesWriter PROPERTIES FIXTURES_SETUP brevik_serialized_values)
add_test(NAME brevik.SerializedValuesReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_serialized_values.py
                 ${CMAKE_CURRENT_BINARY_DIR}/serialized_values.bin)
set_tests_properties(brevik.SerializedValuesReader PROPERTIES FIXTURES_REQUIRED brevik_serialized_values)
