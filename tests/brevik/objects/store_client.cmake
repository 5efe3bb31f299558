# Tests that place a file where every process sees it take ctest's lock on
# it, so that parallel runs do not overwrite each other's copy: the store
# module in the prefix's system folder.
set(brevik_store_client_RESOURCE_LOCK system_TalStore)

# The loader's own account of the store client and the token-directory load
# (see probe_store_unload.cpp): Wine's loader tracing, the probe's markers and
# the store module's echo of each call share standard error, in order.
set(loaded "[0-9a-f]+:trace:loaddll:build_module Loaded L\"[^\"\n]*")
set(unloaded "[0-9a-f]+:trace:loaddll:free_modref Unloaded module L\"[^\"\n]*")
set(rest "\"[^\n]*\n")
# Each incomplete module is loaded and unloaded again inside its Load.
string(REPEAT "marker: lacking [0-9]+\r?\n${loaded}TalStore\\.dll${rest}${unloaded}TalStore\\.dll${rest}marker: refused 559\r?\n"
  9 refused)
# The destructor closes the key, and only then is the module freed.
set(destroyed "${loaded}TalStore\\.dll${rest}store: 11\\([^\n]*\nstore: 3\\([^\n]*\nmarker: destroying 1\r?\nstore: 1\\(0x7a11[0-9a-f]+\\)\r?\n${unloaded}TalStore\\.dll${rest}marker: still loaded 0\r?\n")
# Bad arguments keep the module held; a missing file frees it and what it imported.
set(emptied "${loaded}dirload_outer\\.dll${rest}marker: bad arguments 0\r?\nmarker: kept 1\r?\n${unloaded}dirload_outer\\.dll${rest}${unloaded}dirload_inner\\.dll${rest}marker: emptied 1\r?\n")
function(brevik_loader_witness name scenario expected)
  add_test(NAME brevik.${name} COMMAND probe_store_unload ${scenario})
  set_tests_properties(brevik.${name} PROPERTIES
    ENVIRONMENT "WINEDEBUG=-all,+loaddll;TALSTORE_ECHO=1"
    PASS_REGULAR_EXPRESSION "${expected}marker: end 0")
endfunction()
brevik_loader_witness(StoreLoaderWitness.RefusedModulesAreUnloaded refused "${refused}")
brevik_loader_witness(StoreLoaderWitness.DestructionClosesThenFrees destroy "${destroyed}")
brevik_loader_witness(ModuleLoaderWitness.MissingFileFreesTheHeldModule directory "${emptied}")
set_tests_properties(brevik.StoreLoaderWitness.RefusedModulesAreUnloaded brevik.StoreLoaderWitness.DestructionClosesThenFrees
  PROPERTIES RESOURCE_LOCK ${brevik_store_client_RESOURCE_LOCK})
