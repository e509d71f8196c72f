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

# vexmor_api_document(SPEC api/x.yaml HEADER dir/x.h NAMESPACE vexmor::a FUNCTION Name OUT var)
# Generates a source that defines `std::string_view Name()` (declared in HEADER) returning the
# document as JSON text; its path is stored in var for the package's library.
function(vexmor_api_document)
  cmake_parse_arguments(ARG "" "SPEC;HEADER;NAMESPACE;FUNCTION;OUT" "" ${ARGN})
  file(RELATIVE_PATH include_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(source ${CMAKE_BINARY_DIR}/${include_dir}/${ARG_FUNCTION}.cc)
  add_custom_command(
    OUTPUT ${source}
    COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tools/apigen/spec_json.py --spec ${CMAKE_SOURCE_DIR}/${ARG_SPEC}
            --header ${ARG_HEADER} --namespace ${ARG_NAMESPACE} --function ${ARG_FUNCTION} --out ${source}
    DEPENDS ${CMAKE_SOURCE_DIR}/${ARG_SPEC} ${CMAKE_SOURCE_DIR}/tools/apigen/spec_json.py
    COMMENT "Embedding ${ARG_SPEC} as JSON"
    VERBATIM)
  set(${ARG_OUT} ${source} PARENT_SCOPE)
endfunction()
