# Fuzz targets. libFuzzer comes with clang, which the rest of the build need not use, so a target
# is built by clang commands over the few sources it needs, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and CTest runs it for a bounded number of inputs (run_fuzz.cmake).
find_program(VANTREL_CLANGXX NAMES clang++ clang++-14)
set(VANTREL_FUZZ_FLAGS -std=c++20 -O1 -g -ffp-contract=off -fno-fast-math
    -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR})

# vantrel_fuzz_test(NAME FUZZER SEEDS RUNS [MAX_LEN bytes] [RSS_LIMIT_MB megabytes]): the CTest
# test that runs the fuzz target FUZZER from the seed folder SEEDS.
function(vantrel_fuzz_test name fuzzer seeds runs)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "MAX_LEN;RSS_LIMIT_MB" "")
  set(limits)
  if(arg_MAX_LEN)
    list(APPEND limits -DMAX_LEN=${arg_MAX_LEN})
  endif()
  if(arg_RSS_LIMIT_MB)
    list(APPEND limits -DRSS_LIMIT_MB=${arg_RSS_LIMIT_MB})
  endif()
  get_filename_component(scratch ${fuzzer} NAME)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${fuzzer} -DSEEDS=${seeds}
            -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/${scratch}-corpus -DRUNS=${runs} ${limits}
            -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzz.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
