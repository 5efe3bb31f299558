# The logical failure analyzer leaves what it read from module files (link
# times, debug GUIDs) beside the programs; a Python reader checks it against
# the files themselves with struct and llvm-readobj on the Linux side.
set(brevik_internal_logical_failure_analyzer_FIXTURES_SETUP brevik_failure_evidence)
find_program(BREVIK_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)
add_test(NAME brevik.FailureEvidenceReader
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_failure_evidence.py ${BREVIK_LLVM_READOBJ}
          ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
set_tests_properties(brevik.FailureEvidenceReader PROPERTIES FIXTURES_REQUIRED brevik_failure_evidence)

# The analyzer is internal: its benchmark links the library's own code.
set(brevik_bench_failure_analysis_LIBRARY brevik_objects)
