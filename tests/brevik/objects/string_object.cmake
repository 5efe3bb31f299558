# The string object's forms under the double-byte code page 932, which a
# Wine process gets from LC_ALL in its Unix environment (its children take
# the Unix environment of the process that started them, so the test
# program cannot start one itself). In the test program's own run this case
# skips; here it must run and pass.
add_test(NAME brevik.StringObjectCodePage932
         COMMAND brevik_string_object --gtest_filter=StringObjectCodePage932.*)
set_tests_properties(brevik.StringObjectCodePage932 PROPERTIES ENVIRONMENT LC_ALL=ja_JP.UTF-8
                     PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\.")
