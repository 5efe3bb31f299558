# The error-instance store against an independent model of its files
# (check_error_store.py: struct and zlib, no code shared with the library).
# The model writes its golden files at build time beside the test programs
# (the white-box program finds them there from any folder), which the
# program compares byte for byte with what the store writes, and the outcome
# of every flipped byte of the sample file; the program leaves the files it
# made in error_store_out, which the model then reads in a test of its own.
set(error_store_golden ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/error_store_golden)
add_custom_command(
  OUTPUT ${error_store_golden}/fresh.eis ${error_store_golden}/sample.eis ${error_store_golden}/corruption.txt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_error_store.py write ${error_store_golden}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/check_error_store.py
  VERBATIM)
add_custom_target(error_store_golden ALL DEPENDS ${error_store_golden}/sample.eis)
list(APPEND brevik_test_helpers error_store_golden)

set(brevik_internal_error_store_FIXTURES_SETUP brevik_error_store_files)
add_test(NAME brevik.ErrorStoreFilesModel
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_error_store.py check
                 ${CMAKE_CURRENT_BINARY_DIR}/error_store_out)
set_tests_properties(brevik.ErrorStoreFilesModel PROPERTIES FIXTURES_REQUIRED brevik_error_store_files)

# The benchmark reaches the store, which the library does not export.
set(brevik_bench_error_store_LIBRARY brevik_objects)

# A child process killed at every point of six kinds of write: about a
# minute on a loaded machine, so ctest starts it early.
set(brevik_internal_error_store_COST 70)
