# The console as a user at a terminal meets it: the probe runs in a tmux
# pane and gets the keys that tmux types (console_terminal.py).
add_test(NAME brevik.Console.Terminal
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/console_terminal.py ${CMAKE_BINARY_DIR}/wine-run
                 $<TARGET_FILE:probe_console> ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(brevik.Console.Terminal PROPERTIES TIMEOUT 120)
