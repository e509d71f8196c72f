# Helpers shared by every package's CMakeLists.txt.

set(VEXMOR_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 reports -Wrestrict overlaps inside its own string headers when optimising inlined string
# concatenations: a known false positive of that release, gone in GCC 13. Only optimised builds see
# it, so only they are spared the warning, and only with GCC 12.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VEXMOR_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
if(VEXMOR_WERROR)
  list(APPEND VEXMOR_WARNINGS -Werror)
endif()
if(VEXMOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizer build is the test build: its reports need functions and lines, which the line
  # tables of -g1 give, not the variables of a full -g, whose output makes about a seventh of the
  # build's compile time and a fifth of its size. VEXMOR_FULL_DEBUG_INFO=ON keeps -g, for a debugger.
  option(VEXMOR_FULL_DEBUG_INFO "Full debug information in a sanitizer Debug build" OFF)
  if(NOT VEXMOR_FULL_DEBUG_INFO)
    add_compile_options($<$<CONFIG:Debug>:-g1>)
  endif()
  # Its hundred-odd test executables link about a third faster with gold, which reads archives the
  # way the default linker does.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold VEXMOR_HAVE_GOLD)
  if(VEXMOR_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()
# Lets the logger trim caller paths to the repository-relative form.
add_compile_definitions(VEXMOR_SOURCE_ROOT="${CMAKE_SOURCE_DIR}/")

# Target name of the package in the current directory: its path without "pkg/" or "services/",
# "/" turned into "_" (pkg/kv/mem -> kv_mem, platform/errors -> platform_errors).
function(vexmor_package_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^(pkg|services)/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# vexmor_library(SOURCES a.cc ... [DEPS target ...] [PRIVATE_DEPS target ...])
# vexmor_library(NAME name HEADERS a.h ... [DEPS target ...])
# One static library per package directory; headers are included by their path from the repo root.
# Without SOURCES the library is header-only (an interface others implement or hold): HEADERS names
# its headers, which tools/check_layers.py then attributes to it rather than to the package's library.
function(vexmor_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    vexmor_package_name(name)
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_compile_options(${name} PRIVATE ${VEXMOR_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    if(ARG_HEADERS)
      target_sources(${name} INTERFACE FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES ${ARG_HEADERS})
    endif()
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# GoogleTest and GoogleMock are the heaviest headers every test unit includes: one precompiled copy,
# shared by every test executable, spares each test unit about a third of its compile time.
add_library(vexmor_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
target_compile_options(vexmor_test_pch PRIVATE ${VEXMOR_WARNINGS})
target_link_libraries(vexmor_test_pch PRIVATE GTest::gmock GTest::gtest fmt::fmt)
target_precompile_headers(vexmor_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <functional> <map> <memory>
                          <optional> <string> <string_view> <vector>)

# vexmor_test(SOURCES a_test.cc ... [DEPS target ...] [NAME name] [LABELS l ...])
# One GoogleTest executable per package, registered with ctest as a whole.
function(vexmor_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    vexmor_package_name(pkg)
    set(name ${pkg}_test)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VEXMOR_WARNINGS})
  # fmt too, so that every test unit is compiled with the definitions the shared header was.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads fmt::fmt)
  target_precompile_headers(${name} REUSE_FROM vexmor_test_pch)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# vexmor_benchmark(NAME name SOURCES a.cc ... [DEPS target ...])
function(vexmor_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${VEXMOR_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# vexmor_fuzz_test(NAME name SOURCES glob ... [EXCLUDE regex] [LIBS -lx ...] CORPUS dir)
# A libFuzzer target built with clang at test time and run for 20 s over its committed corpus.
# SOURCES are globs from the repository root (the fuzzer's entry point among them), CORPUS a
# directory from the root. Left out, with a message, where clang is missing.
find_program(VEXMOR_CLANGXX NAMES clang++ clang++-14)
function(vexmor_fuzz_test)
  cmake_parse_arguments(ARG "" "NAME;EXCLUDE;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VEXMOR_CLANGXX)
    message(STATUS "clang++ not found: the fuzz test ${ARG_NAME} is not registered")
    return()
  endif()
  # Lists travel to the script joined by commas: a ";" would not survive the test command line.
  string(REPLACE ";" "," sources "${ARG_SOURCES}")
  string(REPLACE ";" "," libs "${ARG_LIBS}")
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} -DCLANGXX=${VEXMOR_CLANGXX} -DCCACHE=${CCACHE_PROGRAM} -DSOURCE_ROOT=${CMAKE_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME} -DNAME=${ARG_NAME} "-DSOURCES=${sources}"
            "-DEXCLUDE=${ARG_EXCLUDE}" "-DLIBS=${libs}" -DCORPUS=${ARG_CORPUS} -DSECONDS=20
            -P ${CMAKE_SOURCE_DIR}/cmake/fuzz/run_fuzzer.cmake)
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
