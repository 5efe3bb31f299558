# The archive's items as a reader of the format's own sees them: the probe
# leaves one item of every kind in a file, and Python parses it.
add_test(NAME brevik.ArchiveItemsWriter COMMAND probe_archive_items archive_items.bin
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.ArchiveItemsWriter PROPERTIES FIXTURES_SETUP brevik_archive_items)
add_test(NAME brevik.ArchiveItemsReader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_archive_items.py
                 ${CMAKE_CURRENT_BINARY_DIR}/archive_items.bin)
set_tests_properties(brevik.ArchiveItemsReader PROPERTIES FIXTURES_REQUIRED brevik_archive_items)
