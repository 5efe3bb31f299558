# A start recorded in UTC and a stop in local time, in a program run under a
# time zone away from UTC (TZ of the Wine process: a Wine process takes its
# zone from its Unix environment, which a parent's SetEnvironmentVariable
# does not reach): they lie the zone's offset apart. Zones without summer
# time, so the offset holds all year.
foreach(zone "Asia/Tokyo|540" "Asia/Kolkata|330" "America/Argentina/Buenos_Aires|-180" "UTC|0")
  string(REPLACE "|" ";" zone ${zone})
  list(GET zone 0 name)
  list(GET zone 1 minutes)
  string(REPLACE "/" "." test ${name})
  add_test(NAME brevik.StartStopTime.UtcStartLocalStopUnder.${test} COMMAND probe_start_stop_time)
  set_tests_properties(brevik.StartStopTime.UtcStartLocalStopUnder.${test} PROPERTIES
    ENVIRONMENT "TZ=${name}"
    PASS_REGULAR_EXPRESSION "start [0-9: -]+\r?\nstop [0-9: -]+\r?\noffset ${minutes} minutes")
endforeach()
