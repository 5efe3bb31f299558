# The loader's account of the instance factory's fallback (see
# probe_repository_fallback.cpp): the component DLL that only the object
# repository names is loaded by the first creation, and not again by the
# second.
add_test(NAME brevik.RepositoryFallbackLoaderWitness.TheFirstCreationLoadsTheComponent COMMAND probe_repository_fallback)
set_tests_properties(brevik.RepositoryFallbackLoaderWitness.TheFirstCreationLoadsTheComponent PROPERTIES
  ENVIRONMENT "WINEDEBUG=-all,+loaddll"
  PASS_REGULAR_EXPRESSION "marker: creating, here 0\r?\n([^\n]*\n)*[0-9a-f]+:trace:loaddll:build_module Loaded L\"[^\"\n]*lifetime_tracking\\.dll\" at[^\n]*\n([^\n]*\n)*marker: created 0x00010000, here 1\r?\nmarker: created again 0x00010000\r?\nmarker: unknown 0x80010203, here 0\r?\nmarker: end")
