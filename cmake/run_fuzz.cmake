# Runs a fuzz target (FUZZER) for RUNS inputs grown from the seeds in SEEDS. New inputs go to
# SCRATCH, emptied first, so the committed seeds never change and every run does the same bounded
# work. MAX_LEN bounds one input's bytes (default 8192) and RSS_LIMIT_MB the memory it may take
# (default 2048).
if(NOT DEFINED MAX_LEN)
  set(MAX_LEN 8192)
endif()
if(NOT DEFINED RSS_LIMIT_MB)
  set(RSS_LIMIT_MB 2048)
endif()
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=${MAX_LEN} -timeout=20
          -rss_limit_mb=${RSS_LIMIT_MB} -print_final_stats=1 -artifact_prefix=${SCRATCH}/
          ${SCRATCH} ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The fuzz target ${FUZZER} failed (${result}); the input is in ${SCRATCH}")
endif()
