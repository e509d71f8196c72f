# Builds the log-line fuzz target with clang (libFuzzer comes with it, not with g++) and runs it for
# a bounded time over a copy of the committed corpus. Called by ctest with:
#   -DCLANGXX=<clang++> -DSOURCE_ROOT=<repo> -DWORK_DIR=<dir> -DSECONDS=<n>
set(root ${SOURCE_ROOT})
file(GLOB sources ${root}/deltorn/action/*.cc ${root}/deltorn/types/*.cc ${root}/deltorn/errno/*.cc
     ${root}/deltorn/internal/util/*.cc ${root}/platform/errors/*.cc ${root}/platform/gojson/*.cc
     ${root}/platform/text/*.cc ${root}/platform/ids/*.cc ${root}/platform/httpclient/url.cc)
list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
list(APPEND sources ${root}/deltorn/action/fuzz/json_line_fuzzer.cc)

set(fuzzer ${WORK_DIR}/json_line_fuzzer)
set(stale FALSE)
if(NOT EXISTS ${fuzzer})
  set(stale TRUE)
endif()
file(GLOB headers ${root}/deltorn/action/*.h ${root}/deltorn/types/*.h ${root}/deltorn/errno/*.h
     ${root}/deltorn/internal/util/*.h ${root}/platform/errors/*.h ${root}/platform/gojson/*.h ${root}/platform/text/*.h
     ${root}/platform/httpclient/url.h)
foreach(f ${sources} ${headers})
  if(${f} IS_NEWER_THAN ${fuzzer})
    set(stale TRUE)
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR})
if(stale)
  # The std::expected stand-in for clang 14 is the one the range-file fuzz target uses.
  execute_process(
    COMMAND ${CLANGXX} -std=c++2b -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined
            -I${root}/platform/sstable/fuzz/compat -I${root} ${sources} -lfmt -o ${fuzzer}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the fuzz target failed")
  endif()
endif()

set(corpus ${WORK_DIR}/corpus)
file(REMOVE_RECURSE ${corpus})
file(COPY ${root}/deltorn/action/fuzz/corpus/ DESTINATION ${corpus})
execute_process(
  COMMAND ${fuzzer} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK_DIR}/ ${corpus}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzz target found a failure; the input is in ${WORK_DIR}")
endif()
