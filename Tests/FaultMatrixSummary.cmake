# Adds up the fault matrix: every row of FaultMatrixTest writes its outcome
# into RESULTS ("fired ...", "skipped: reason" or "silent"). Prints one line,
# and fails when a row that ran was silent (it never fired and no reason says
# why) or gave no outcome at all. Rows that were not run (ctest -R) are
# counted as such, not as failures: their own tests say how they went.
#   cmake -DMATRIX=<FaultMatrixTest> -DRESULTS=<dir> -P FaultMatrixSummary.cmake
execute_process(COMMAND ${MATRIX} --gtest_list_tests OUTPUT_VARIABLE _listing
                RESULT_VARIABLE _listed)
if(NOT _listed EQUAL 0)
  message(FATAL_ERROR "fault matrix: cannot list the rows of ${MATRIX}")
endif()
# Rows are listed as "  <test>/<row>  # GetParam() = ..." under the suite.
string(REGEX MATCHALL "\n  [A-Za-z0-9_]+/[A-Za-z0-9_]+" _rows "${_listing}")
set(_total 0)
set(_run 0)
set(_fired 0)
set(_skipped 0)
set(_silent 0)
set(_reasons "")
foreach(_row IN LISTS _rows)
  string(REGEX REPLACE "^.*/" "" _row "${_row}")
  math(EXPR _total "${_total} + 1")
  if(NOT EXISTS "${RESULTS}/${_row}")
    continue()
  endif()
  math(EXPR _run "${_run} + 1")
  file(READ "${RESULTS}/${_row}" _outcome)
  string(STRIP "${_outcome}" _outcome)
  if(_outcome MATCHES "^fired ")
    math(EXPR _fired "${_fired} + 1")
  elseif(_outcome MATCHES "^skipped: (.*)$")
    math(EXPR _skipped "${_skipped} + 1")
    list(APPEND _reasons "${CMAKE_MATCH_1}")
  else()
    math(EXPR _silent "${_silent} + 1")
    message("silent row: ${_row} (${_outcome})")
  endif()
endforeach()
list(REMOVE_DUPLICATES _reasons)
list(LENGTH _reasons _distinct)
math(EXPR _notrun "${_total} - ${_run}")
message("fault matrix: ${_total} rows, ${_run} run, ${_fired} fired, ${_skipped} skipped "
        "with a reason (${_distinct} distinct reasons), ${_silent} silent, ${_notrun} not run")
if(_silent GREATER 0)
  message(FATAL_ERROR "fault matrix: ${_silent} rows never fired and give no reason")
endif()
