# Instance files stored by logical failure reports, read after the Windows
# test by the independent model of the store's files
# (check_error_buckets.py over check_error_store.py): the program leaves
# copies of the bucket files it made in error_buckets_out.
set(brevik_error_buckets_FIXTURES_SETUP brevik_error_bucket_files)
add_test(NAME brevik.ErrorBucketFilesModel
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_error_buckets.py
                 ${CMAKE_CURRENT_BINARY_DIR}/error_buckets_out)
set_tests_properties(brevik.ErrorBucketFilesModel PROPERTIES FIXTURES_REQUIRED brevik_error_bucket_files)
