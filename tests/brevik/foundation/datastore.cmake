# The record store and CRC-32 beside their test programs.
#
# The independent CRC-32 for the tests and the benchmark: zlib1.dll of the
# mingw-w64 zlib package (which wine64 pulls in), beside the programs.
set(BREVIK_ZLIB_DLL /usr/x86_64-w64-mingw32/lib/zlib1.dll CACHE FILEPATH "zlib1.dll built for Windows x64")
if(NOT EXISTS ${BREVIK_ZLIB_DLL})
  message(FATAL_ERROR "${BREVIK_ZLIB_DLL} is missing: tools/install-deps.sh installs libz-mingw-w64")
endif()
configure_file(${BREVIK_ZLIB_DLL} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/zlib1.dll COPYONLY)

# Store files as a reader that shares no code with the library sees them:
# the probe leaves snapshots of long random runs and of a store written by
# several threads, and Python (struct, zlib.crc32) walks every one.
add_test(NAME brevik.DataStoreFilesWriter COMMAND probe_datastore_files datastore_files
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.DataStoreFilesWriter PROPERTIES FIXTURES_SETUP brevik_datastore_files)
add_test(NAME brevik.DataStoreFilesReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_datastore.py --self-test
                 ${CMAKE_CURRENT_BINARY_DIR}/datastore_files)
set_tests_properties(brevik.DataStoreFilesReader PROPERTIES FIXTURES_REQUIRED brevik_datastore_files)

# What the census of deaths, failed and short writes left (record store and
# ring, a copy of each file before a writable open mends it): the reader
# must find the records the store's own read-only open found.
set(brevik_internal_store_census_FIXTURES_SETUP brevik_store_census_files)
add_test(NAME brevik.StoreCensusFilesReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_datastore.py --self-test
                 ${CMAKE_CURRENT_BINARY_DIR}/store_census_out)
set_tests_properties(brevik.StoreCensusFilesReader PROPERTIES FIXTURES_REQUIRED brevik_store_census_files)

# Files damaged at random by the store's own test (brevik_datastore), with
# what its read-only open found in each or that it refused it: the reader
# must agree on every one.
set(brevik_datastore_FIXTURES_SETUP brevik_datastore_damage_files)
add_test(NAME brevik.DataStoreDamageReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_datastore.py
                 ${CMAKE_CURRENT_BINARY_DIR}/datastore_damage_out)
set_tests_properties(brevik.DataStoreDamageReader PROPERTIES FIXTURES_REQUIRED brevik_datastore_damage_files)
