# The end of a session reaches every hidden top-level window of the prefix,
# and wineboot then ends their processes: other tests' windows must not be
# there, so this one runs alone.
add_test(NAME brevik.MessageWindowThread.SessionEnd COMMAND probe_message_window end-session)
set_tests_properties(brevik.MessageWindowThread.SessionEnd PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
