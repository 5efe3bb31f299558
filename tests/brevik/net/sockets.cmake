# The socket tests' Linux-side peer lies beside the test programs, where
# socket_peer.h (beside this file) starts it from.
configure_file(${CMAKE_CURRENT_LIST_DIR}/socket_peer.py ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/socket_peer.py COPYONLY)

# The loader's own account of a delay-loaded DLL: loaded neither with the
# library nor before the first call that needs it, and by that call. The
# probe prints the marker line BEFORE ahead of that call and AFTER behind
# it, then "marker: end".
function(brevik_loader_witness name probe dll before after)
  string(REPLACE "." "\\." pattern ${dll})
  set(loaded "[0-9a-f]+:trace:loaddll:build_module Loaded L\"[^\"\n]*${pattern}\"")
  add_test(NAME ${name} COMMAND ${probe})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "WINEDEBUG=-all,+loaddll"
    PASS_REGULAR_EXPRESSION "brevik\\.dll[^\n]*\n.*${before}\r?\n.*${loaded}.*${after}\r?\nmarker: end"
    FAIL_REGULAR_EXPRESSION "${pattern}.*${before}")
endfunction()

brevik_loader_witness(brevik.SocketLoaderWitness.WinsockLoadsOnFirstUse probe_socket_loading ws2_32.dll
  "marker: no socket call 0" "marker: started 1 1")
brevik_loader_witness(brevik.IOCPSocketLoaderWitness.MswsockLoadsOnFirstUse probe_iocp_socket_loading mswsock.dll
  "marker: listening 1 0" "marker: accepting 1 1")
