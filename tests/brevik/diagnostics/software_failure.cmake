# The software failure analyzer's engine declarations live with the analyzer;
# the slot witness compiles against them.
target_include_directories(probe_debug_engine_slots PRIVATE ${BREVIK_ROOT}/brevik/diagnostics)

# The engine's own log names the method behind every slot the analyzer
# calls: each "slot: <ours>" marker must be followed at once by the engine's
# line for that method. Pairs of our name and the engine's. Wine 8's
# system-objects table lacks GetCurrentProcessId, so from that slot on each
# of our slots lands on Wine's next method (a gap of Wine's, measured, not
# ours). Wine offers neither the newer system-objects interfaces nor the
# registers interface: the probe must report them missing.
set(slot_pairs
  OpenDumpFile:OpenDumpFile SetEngineOptions:SetEngineOptions WaitForEvent:WaitForEvent
  GetDebuggeeType:GetDebuggeeType ReadBugCheckData:ReadBugCheckData
  GetActualProcessorType:GetActualProcessorType GetStackTrace:GetStackTrace
  GetLastEventInformation:GetLastEventInformation GetCurrentTimeDate:GetCurrentTimeDate
  GetContextStackTrace:GetContextStackTrace GetNumberModules:GetNumberModules
  GetModuleByOffset:GetModuleByOffset GetModuleParameters:GetModuleParameters
  GetNameByOffsetWide:GetNameByOffsetWide GetModuleVersionInformationWide:GetModuleVersionInformationWide
  GetModuleNameStringWide:GetModuleNameStringWide GetThreadContext:GetThreadContext Request:Request
  missing:SystemObjects4
  GetCurrentProcessId:SetCurrentProcessId GetNumberThreads:GetTotalNumberThreads
  GetThreadIdsByIndex:GetThreadIdByProcessor GetCurrentThreadId:GetCurrentThreadId
  SetCurrentThreadId:SetCurrentThreadId GetCurrentThreadHandle:GetThreadIdByHandle
  GetThreadIdByHandle:GetNumberProcesses GetCurrentProcessSystemId:GetProcessIdBySystemId
  missing:Registers EndSession:EndSession)
set(slot_expected "")
foreach(pair ${slot_pairs})
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 ours)
  list(GET pair 1 theirs)
  if(ours STREQUAL "missing")
    string(APPEND slot_expected "missing: ${theirs}\r?\n.*")
  else()
    string(APPEND slot_expected "slot: ${ours}\r?\n[0-9a-f]+:[a-z]+:dbgeng:debug[a-z]+_${theirs} [^\n]*\n.*")
  endif()
endforeach()
add_test(NAME brevik.DebugEngineSlotWitness.EveryCalledSlotIsTheNamedMethod COMMAND probe_debug_engine_slots)
set_tests_properties(brevik.DebugEngineSlotWitness.EveryCalledSlotIsTheNamedMethod PROPERTIES
  ENVIRONMENT "WINEDEBUG=-all,trace+dbgeng,fixme+dbgeng"
  PASS_REGULAR_EXPRESSION "${slot_expected}slot: end")

# The analysis of a real dump, read from outside: the dump test makes the
# crash probe fault and write its own dump once per run, and leaves the
# analysis beside it. The probe's crash handler asks the shared dump
# service first, so the test runs under the service manager's lock.
set(brevik_internal_software_failure_dump_RESOURCE_LOCK brevik_service_manager)
set(brevik_internal_software_failure_dump_FIXTURES_SETUP brevik_failure_dump)
add_test(NAME brevik.FailureDumpReader
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_failure_dump.py ${BREVIK_OBJ2YAML}
          ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/failure_dump $<TARGET_FILE:probe_crash>)
set_tests_properties(brevik.FailureDumpReader PROPERTIES FIXTURES_REQUIRED brevik_failure_dump)
