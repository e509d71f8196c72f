# vexmor_api_client(SPEC api/x.yaml NAMESPACE vexmor::a::b PREFIX name [DEPS target ...])
# Generates the client of an OpenAPI document into the build tree of the calling package and makes
# it the package's library: <prefix>.h, <prefix>_records.cc, <prefix>_client.cc and, for tests,
# <prefix>_mock.h, all included by their path from the root ("pkg/api/apigen/apigen.h").
function(vexmor_api_client)
  cmake_parse_arguments(ARG "" "SPEC;NAMESPACE;PREFIX" "DEPS" ${ARGN})
  file(RELATIVE_PATH include_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_BINARY_DIR}/${include_dir})
  set(generated ${out}/${ARG_PREFIX}.h ${out}/${ARG_PREFIX}_mock.h ${out}/${ARG_PREFIX}_records.cc
                ${out}/${ARG_PREFIX}_client.cc)
  file(GLOB generator ${CMAKE_SOURCE_DIR}/tools/apigen/*.py)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tools/apigen/apigen.py
            --spec ${CMAKE_SOURCE_DIR}/${ARG_SPEC} --spec-name ${ARG_SPEC} --namespace ${ARG_NAMESPACE}
            --include-dir ${include_dir} --prefix ${ARG_PREFIX} --out ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/${ARG_SPEC} ${generator}
    COMMENT "Generating ${include_dir}/${ARG_PREFIX} from ${ARG_SPEC}"
    VERBATIM)
  vexmor_library(SOURCES ${generated} DEPS api_apiruntime ${ARG_DEPS})
endfunction()
