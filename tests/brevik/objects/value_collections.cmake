# The index and key value collections' saved bytes as a reader of the item
# format's own sees them: the probe saves small collections of known bytes
# and two of many kinds into a file, and Python checks them.
add_test(NAME brevik.ValueCollectionsWriter COMMAND probe_value_collections value_collections.bin
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.ValueCollectionsWriter PROPERTIES FIXTURES_SETUP brevik_value_collections)
add_test(NAME brevik.ValueCollectionsReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_value_collections.py
                 ${CMAKE_CURRENT_BINARY_DIR}/value_collections.bin)
set_tests_properties(brevik.ValueCollectionsReader PROPERTIES FIXTURES_REQUIRED brevik_value_collections)
