# The lock file's opening, witnessed by Wine's file tracing: the lock asks
# for the path itself (FILE_FLAG_OPEN_REPARSE_POINT, 0x200000, beside
# delete-on-close, hidden and temporary: 0x4200102), not what a link there
# points at; a folder at the lock file's path makes that open fail with 5,
# and the read-only open without delete-on-close (0x102) follows it.
add_test(NAME brevik.SingleInstanceWitness.TheLockOpensThePathItself COMMAND probe_single_instance)
set_tests_properties(brevik.SingleInstanceWitness.TheLockOpensThePathItself PROPERTIES
  ENVIRONMENT "WINEDEBUG=-all,+file"
  PASS_REGULAR_EXPRESSION "marker: lock\r?\n.*:trace:file:CreateFileW L\"[^\"]*_lck\\\\\\\\_WitnessG\" GENERIC_WRITE +creation 4 attributes 0x4200102\r?\n.*marker: blocked\r?\n.*:trace:file:CreateFileW L\"[^\"]*_lck\\\\\\\\_BlockedG\" GENERIC_WRITE +creation 4 attributes 0x4200102\r?\n.*:trace:file:CreateFileW L\"[^\"]*_lck\\\\\\\\_BlockedG\" GENERIC_READ +creation 3 attributes 0x102\r?\n.*marker: end")
