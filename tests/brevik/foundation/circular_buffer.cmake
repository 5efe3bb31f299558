# Ring files as a reader that shares no code with the library sees them: the
# probe leaves snapshots of long runs of writes under a limit and of a ring
# written by several threads, and Python (struct, zlib.crc32) checks the
# store's rules and the ring's own on every one.
add_test(NAME brevik.RingFilesWriter COMMAND probe_shared_ring files ring_files
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.RingFilesWriter PROPERTIES FIXTURES_SETUP brevik_ring_files)
add_test(NAME brevik.RingFilesReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_datastore.py
                 ${CMAKE_CURRENT_BINARY_DIR}/ring_files)
set_tests_properties(brevik.RingFilesReader PROPERTIES FIXTURES_REQUIRED brevik_ring_files)
