# Outside witness of the arming function: Wine's SetWaitableTimerEx prints
# "fixme:sync:SetWaitableTimerEx (..., delay) semi-stub" once per process.
# The probe's own process (Windows 7) arms through it with the delay it was
# given; its Vista copy keeps the delay and arms through SetWaitableTimer,
# so nothing is printed between its markers.
set(armed "created 1 delay 1/500 armed 1 fired 1")
add_test(NAME brevik.WaitableTimerWitness.DelayReachesSetWaitableTimerExFromWindows7On COMMAND probe_waitable_timer)
set_tests_properties(brevik.WaitableTimerWitness.DelayReachesSetWaitableTimerExFromWindows7On PROPERTIES
  ENVIRONMENT "WINEDEBUG=-all,fixme+sync"
  PASS_REGULAR_EXPRESSION "marker: own process\r?\n[0-9a-f]+:fixme:sync:SetWaitableTimerEx \\([0-9A-Fa-f]+, [0-9A-Fa-f]+, 0, 0+, 0+, 0+, 500\\) semi-stub\r?\nmarker: win7 1 ${armed}\r?\nmarker: vista\r?\nmarker: win7 0 ${armed}\r?\nmarker: end")
