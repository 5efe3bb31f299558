# The value cell's conversion table against an oracle of its own: Python
# writes what every pair and every sample must give, the probe compares.
add_test(NAME brevik.ValueConversionOracle
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_value_store.py expect
                 ${CMAKE_CURRENT_BINARY_DIR}/value_conversions.txt)
set_tests_properties(brevik.ValueConversionOracle PROPERTIES FIXTURES_SETUP brevik_value_conversions)
add_test(NAME brevik.ValueConversions COMMAND probe_value_store conversions value_conversions.txt
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.ValueConversions PROPERTIES FIXTURES_REQUIRED brevik_value_conversions
                     PASS_REGULAR_EXPRESSION "^[0-9]+ cases, 0 mismatches")

# A collection of every kind saved behind 40 bytes of a file, as a reader
# of the item format's own sees it.
add_test(NAME brevik.ValueStoreWriter COMMAND probe_value_store save value_store.bin
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.ValueStoreWriter PROPERTIES FIXTURES_SETUP brevik_value_store
                     PASS_REGULAR_EXPRESSION "loaded back")
add_test(NAME brevik.ValueStoreReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_value_store.py read
                 ${CMAKE_CURRENT_BINARY_DIR}/value_store.bin)
set_tests_properties(brevik.ValueStoreReader PROPERTIES FIXTURES_REQUIRED brevik_value_store)

# Wide text read as ANSI under the double-byte code page 932, which a Wine
# process gets from LC_ALL in its Unix environment.
add_test(NAME brevik.ValueStoreCodePage932 COMMAND probe_value_store codepage)
set_tests_properties(brevik.ValueStoreCodePage932 PROPERTIES ENVIRONMENT LC_ALL=ja_JP.UTF-8
                     PASS_REGULAR_EXPRESSION "^code page 932: ok")
