# Wine takes the UI language from LC_ALL in the Unix environment: with a
# German locale both Windows defaults are 0x0407, and an unusable per-user
# choice gives way to them.
add_test(NAME brevik.UILanguageUnderGermanLocale COMMAND probe_language_info fallback)
set_tests_properties(brevik.UILanguageUnderGermanLocale PROPERTIES ENVIRONMENT LC_ALL=de_DE.UTF-8
                     PASS_REGULAR_EXPRESSION "^user 0407 system 0407 zz:0407 40c:040c")
