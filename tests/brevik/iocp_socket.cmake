# The loader's own account: mswsock is loaded neither with the library nor
# with Winsock, but by the overlapped socket's first accept.
set(mswsock_loaded "[0-9a-f]+:trace:loaddll:build_module Loaded L\"[^\"\n]*mswsock\\.dll\"")
add_test(NAME brevik.IOCPSocketLoaderWitness.MswsockLoadsOnFirstUse COMMAND probe_iocp_socket_loading)
set_tests_properties(brevik.IOCPSocketLoaderWitness.MswsockLoadsOnFirstUse PROPERTIES
  ENVIRONMENT "WINEDEBUG=-all,+loaddll"
  PASS_REGULAR_EXPRESSION "marker: listening 1 0\r?\n.*${mswsock_loaded}.*marker: accepting 1 1\r?\n.*marker: end 1"
  FAIL_REGULAR_EXPRESSION "mswsock\\.dll.*marker: listening")
