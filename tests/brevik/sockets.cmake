# The socket tests' Linux-side peer lies beside the test programs, where
# tests/brevik/socket_peer.h starts it from.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/socket_peer.py ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/socket_peer.py COPYONLY)

# The loader's own account: ws2_32 is not loaded with the library, and is
# loaded by the first call into Winsock.
set(ws2_loaded "[0-9a-f]+:trace:loaddll:build_module Loaded L\"[^\"\n]*ws2_32\\.dll\"")
add_test(NAME brevik.SocketLoaderWitness.WinsockLoadsOnFirstUse COMMAND probe_socket_loading)
set_tests_properties(brevik.SocketLoaderWitness.WinsockLoadsOnFirstUse PROPERTIES
  ENVIRONMENT "WINEDEBUG=-all,+loaddll"
  PASS_REGULAR_EXPRESSION "brevik\\.dll[^\n]*\n.*marker: no socket call 0\r?\n.*${ws2_loaded}.*marker: started 1 1\r?\nmarker: end"
  FAIL_REGULAR_EXPRESSION "ws2_32\\.dll.*marker: no socket call")
