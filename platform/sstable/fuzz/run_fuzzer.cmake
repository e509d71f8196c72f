# Builds the open-and-iterate fuzz target with clang (libFuzzer comes with it, not with g++) and runs
# it for a bounded time over a copy of the committed corpus. Called by ctest with:
#   -DCLANGXX=<clang++> -DSOURCE_ROOT=<repo> -DWORK_DIR=<dir> -DSECONDS=<n>
set(pkg ${SOURCE_ROOT}/platform/sstable)
file(GLOB sources ${pkg}/*.cc)
list(FILTER sources EXCLUDE REGEX "(_test|test_table_builder)\\.cc$")
list(APPEND sources ${pkg}/fuzz/open_iterate_fuzzer.cc ${SOURCE_ROOT}/platform/errors/errors.cc)

set(fuzzer ${WORK_DIR}/open_iterate_fuzzer)
set(stale FALSE)
if(NOT EXISTS ${fuzzer})
  set(stale TRUE)
endif()
file(GLOB headers ${pkg}/*.h ${SOURCE_ROOT}/platform/errors/*.h)
foreach(f ${sources} ${headers})
  if(${f} IS_NEWER_THAN ${fuzzer})
    set(stale TRUE)
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR})
if(stale)
  execute_process(
    COMMAND ${CLANGXX} -std=c++2b -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined
            -I${pkg}/fuzz/compat -I${SOURCE_ROOT} ${sources} -lsnappy -lzstd -lxxhash -lfmt -o ${fuzzer}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the fuzz target failed")
  endif()
endif()

set(corpus ${WORK_DIR}/corpus)
file(REMOVE_RECURSE ${corpus})
file(COPY ${pkg}/fuzz/corpus/ DESTINATION ${corpus})
execute_process(
  COMMAND ${fuzzer} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK_DIR}/ ${corpus}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzz target found a failure; the input is in ${WORK_DIR}")
endif()
