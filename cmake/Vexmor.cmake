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
  # Its hundred-odd test executables are large (the sanitizers' check data), and linking them was a
  # tenth of a cold build: mold links one in a seventh of gold's time, gold in two thirds of the
  # default linker's. Both read archives the way the default linker does.
  # The sanitizers' check data holds millions of pointers, each a run-time relocation in a
  # position-independent executable: linked at a fixed address, a test executable is a third smaller
  # (a few hundred megabytes each, which on a small CI disk is what runs out first).
  add_link_options(-no-pie)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold VEXMOR_HAVE_MOLD)
  check_linker_flag(CXX -fuse-ld=gold VEXMOR_HAVE_GOLD)
  if(VEXMOR_HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
  elseif(VEXMOR_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()
# GCC collects its own garbage as a translation unit grows; with a larger heap before the first
# collection it does so far less often, which saves about a sixth of a heavy unit's compile time for
# some hundreds of megabytes more memory per compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()
# Lets the logger trim caller paths to the repository-relative form.
add_compile_definitions(VEXMOR_SOURCE_ROOT="${CMAKE_SOURCE_DIR}/")

# The JSON library through cmake/json/nlohmann/json.hpp, which declares its heaviest templates
# instantiated once, in vexmor_json_instances; every target links that library. A system include
# directory, so that its #include_next of the real header is not reported as an extension.
include_directories(BEFORE SYSTEM ${CMAKE_CURRENT_LIST_DIR}/json)
add_library(vexmor_json_instances STATIC ${CMAKE_CURRENT_LIST_DIR}/json/json_instances.cc)
link_libraries(vexmor_json_instances)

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
# A libFuzzer target, built with clang by the fuzz sub-build (cmake/fuzz) and run by a test for 20 s
# over its committed corpus. SOURCES are globs from the repository root, the fuzzer's entry point (a
# source under a fuzz/ directory) among them; CORPUS is a directory from the root. Left out, with a
# message, where clang is missing.
find_program(VEXMOR_CLANGXX NAMES clang++ clang++-14)
set_property(GLOBAL PROPERTY VEXMOR_FUZZ_TARGETS "")
function(vexmor_fuzz_test)
  cmake_parse_arguments(ARG "" "NAME;EXCLUDE;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VEXMOR_CLANGXX)
    message(STATUS "clang++ not found: the fuzz test ${ARG_NAME} is not registered")
    return()
  endif()
  string(REPLACE ";" " " sources "${ARG_SOURCES}")
  string(REPLACE ";" " " libs "${ARG_LIBS}")
  set_property(GLOBAL APPEND_STRING PROPERTY VEXMOR_FUZZ_TARGETS
    "vexmor_fuzz_target(NAME ${ARG_NAME} SOURCES ${sources} EXCLUDE [[${ARG_EXCLUDE}]] LIBS ${libs})\n")
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${CMAKE_BINARY_DIR}/fuzz/${ARG_NAME} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}
            -DCORPUS=${CMAKE_SOURCE_DIR}/${ARG_CORPUS} -DSECONDS=20 -P ${CMAKE_SOURCE_DIR}/cmake/fuzz/run_fuzzer.cmake)
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# Called once every package has declared its fuzz targets: hands them to the clang sub-build, which
# the main build runs on every build (its own Ninja then does only what changed).
function(vexmor_fuzz_build)
  get_property(targets GLOBAL PROPERTY VEXMOR_FUZZ_TARGETS)
  if(NOT targets)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.cmake CONTENT "${targets}")
  set(launcher)
  if(CCACHE_PROGRAM)
    set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
  endif()
  include(ExternalProject)
  ExternalProject_Add(vexmor_fuzzers
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/fuzz
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${VEXMOR_CLANGXX} ${launcher} -DSOURCE_ROOT=${CMAKE_SOURCE_DIR}
               -DTARGETS_FILE=${CMAKE_BINARY_DIR}/fuzz-targets.cmake
    # Two jobs: the outer build keeps the other cores busy with the main targets meanwhile.
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 2
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    STAMP_DIR ${CMAKE_BINARY_DIR}/fuzz-stamp
    TMP_DIR ${CMAKE_BINARY_DIR}/fuzz-tmp)
endfunction()
