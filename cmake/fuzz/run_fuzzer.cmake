# Builds one libFuzzer target with clang (libFuzzer comes with it, not with g++) and runs it for a
# bounded time over a copy of its committed corpus. Called by ctest (see vexmor_fuzz_test) with:
#   -DCLANGXX=<clang++> -DCCACHE=<ccache or empty> -DSOURCE_ROOT=<repo> -DWORK_DIR=<dir>
#   -DNAME=<target> -DSOURCES=<globs from the repo root, comma-separated> -DEXCLUDE=<regex>
#   -DLIBS=<-l..., comma-separated>
#   -DCORPUS=<dir from the repo root> -DSECONDS=<n>
# Each source is compiled to its own object through ccache, so an unchanged source costs a cache hit
# rather than a clang compile on every run.
string(REPLACE "," ";" SOURCES "${SOURCES}")
string(REPLACE "," ";" LIBS "${LIBS}")
set(globs)
foreach(g ${SOURCES})
  list(APPEND globs ${SOURCE_ROOT}/${g})
endforeach()
file(GLOB sources ${globs})
list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
if(EXCLUDE)
  list(FILTER sources EXCLUDE REGEX "${EXCLUDE}")
endif()

# clang 14 has no <expected>; the compat directory holds a stand-in.
set(flags -std=c++2b -O1 -gline-tables-only -fsanitize=address,undefined -I${SOURCE_ROOT}/cmake/fuzz/compat
          -I${SOURCE_ROOT})
set(objects)
foreach(src ${sources})
  file(RELATIVE_PATH rel ${SOURCE_ROOT} ${src})
  set(obj ${WORK_DIR}/obj/${rel}.o)
  get_filename_component(dir ${obj} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${CCACHE} ${CLANGXX} ${flags} -fsanitize=fuzzer-no-link -c ${src} -o ${obj}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${rel} for the fuzz target failed")
  endif()
  list(APPEND objects ${obj})
endforeach()

set(fuzzer ${WORK_DIR}/${NAME})
execute_process(COMMAND ${CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${LIBS} -o ${fuzzer}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "linking the fuzz target failed")
endif()

set(corpus ${WORK_DIR}/corpus)
file(REMOVE_RECURSE ${corpus})
file(COPY ${SOURCE_ROOT}/${CORPUS}/ DESTINATION ${corpus})
execute_process(
  COMMAND ${fuzzer} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK_DIR}/ ${corpus}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzz target found a failure; the input is in ${WORK_DIR}")
endif()
