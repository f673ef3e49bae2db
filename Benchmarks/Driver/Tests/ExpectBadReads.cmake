# Runs the driver on the corrupting test store; passes only if the run fails
# and names the bad reads, so neither a silent pass nor an unrelated crash counts.
execute_process(
  COMMAND ${DRIVER} --systems faulty --workloads read-64K,range-4K --scale 0.002 --reps 1
          --dir ${DIR}
  RESULT_VARIABLE Result
  OUTPUT_VARIABLE Output
  ERROR_VARIABLE Errors)
if(Result EQUAL 0)
  message(FATAL_ERROR "driver exited 0 on a store that corrupts reads:\n${Output}${Errors}")
endif()
foreach(Workload read-64K read-64K-batch range-4K range-4K-batch)
  if(NOT Errors MATCHES "faulty ${Workload} rep 1: [0-9]+ reads returned wrong or missing bytes")
    message(FATAL_ERROR "no bad-read failure reported for ${Workload}:\n${Output}${Errors}")
  endif()
endforeach()
