# CopyAnsiToWide against iconv's code page 1252: the probe converts every
# defined byte and leaves input and output beside itself; iconv, on the Linux
# side, converts the same input and the two texts must match byte for byte.
add_test(NAME brevik.AnsiToWideWriter COMMAND probe_ansi_to_wide)
set_tests_properties(brevik.AnsiToWideWriter PROPERTIES FIXTURES_SETUP brevik_ansi_to_wide)
add_test(NAME brevik.AnsiToWideIconv
  COMMAND sh -c "iconv -f CP1252 -t UTF-16LE \"$0\" | cmp - \"$1\""
          $<TARGET_FILE_DIR:probe_ansi_to_wide>/ansi_to_wide.in $<TARGET_FILE_DIR:probe_ansi_to_wide>/ansi_to_wide.out)
set_tests_properties(brevik.AnsiToWideIconv PROPERTIES FIXTURES_REQUIRED brevik_ansi_to_wide)
