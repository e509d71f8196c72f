# Runs one built libFuzzer target over its committed corpus, then for a short time budget. Called by
# ctest (see vexmor_fuzz_test) with:
#   -DFUZZER=<binary> -DWORK_DIR=<dir> -DCORPUS=<committed corpus dir> -DSECONDS=<n>
# New inputs go to a corpus directory of the build, never to the committed one. The budget is a
# length of time, not an amount of work: a slow or busy machine fuzzes less, it does not fail.
set(corpus ${WORK_DIR}/corpus)
file(REMOVE_RECURSE ${corpus})
file(MAKE_DIRECTORY ${corpus})
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=60 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK_DIR}/ ${corpus} ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzz target found a failure; the input is in ${WORK_DIR}")
endif()
