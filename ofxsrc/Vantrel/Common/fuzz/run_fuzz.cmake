# Runs the fuzz target for RUNS inputs from the seeds, with new inputs kept in SCRATCH.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=8192 -timeout=20 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${SCRATCH}/ ${SCRATCH} ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The stored-text fuzz target failed (${result}); the input is in ${SCRATCH}")
endif()
