# Generates one side of an OpenAPI document into the build tree of the calling package and stores
# the generated files' paths in out_var. Further arguments go to the generator.
function(_vexmor_api_generate out_var spec namespace prefix side)
  file(RELATIVE_PATH include_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_BINARY_DIR}/${include_dir})
  cmake_parse_arguments(GEN "" "CLIENT_PARTS" "" ${ARGN})
  if(side STREQUAL "server")
    set(generated ${out}/${prefix}.h ${out}/${prefix}_records.cc ${out}/${prefix}_binding.cc)
  else()
    set(generated ${out}/${prefix}.h ${out}/${prefix}_mock.h)
    if(GEN_CLIENT_PARTS AND GEN_CLIENT_PARTS GREATER 1)
      math(EXPR last "${GEN_CLIENT_PARTS} - 1")
      foreach(i RANGE ${last})
        list(APPEND generated ${out}/${prefix}_records_${i}.cc ${out}/${prefix}_client_${i}.cc)
      endforeach()
      set(GEN_UNPARSED_ARGUMENTS ${GEN_UNPARSED_ARGUMENTS} --client-parts ${GEN_CLIENT_PARTS})
    else()
      list(APPEND generated ${out}/${prefix}_records.cc ${out}/${prefix}_client.cc)
    endif()
  endif()
  file(GLOB generator ${CMAKE_SOURCE_DIR}/tools/apigen/*.py)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tools/apigen/apigen.py
            --spec ${CMAKE_SOURCE_DIR}/${spec} --spec-name ${spec} --namespace ${namespace}
            --include-dir ${include_dir} --prefix ${prefix} --out ${out} --side ${side} ${GEN_UNPARSED_ARGUMENTS}
    DEPENDS ${CMAKE_SOURCE_DIR}/${spec} ${generator}
    COMMENT "Generating the ${side} ${include_dir}/${prefix} from ${spec}"
    VERBATIM)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

# vexmor_api_client(SPEC api/x.yaml NAMESPACE vexmor::a::b PREFIX name [PARTS n] [DEPS target ...])
# Generates the client of an OpenAPI document into the build tree of the calling package and makes
# it the package's library: <prefix>.h, <prefix>_records.cc, <prefix>_client.cc (with PARTS n > 1,
# the records and the operations shared out over <prefix>_records_0.cc ... and <prefix>_client_0.cc
# ... so that no unit grows large) and, for
# tests, <prefix>_mock.h, all included by their path from the root ("pkg/api/apigen/apigen.h").
function(vexmor_api_client)
  cmake_parse_arguments(ARG "" "SPEC;NAMESPACE;PREFIX;PARTS" "DEPS" ${ARGN})
  set(parts)
  if(ARG_PARTS)
    set(parts CLIENT_PARTS ${ARG_PARTS})
  endif()
  _vexmor_api_generate(generated ${ARG_SPEC} ${ARG_NAMESPACE} ${ARG_PREFIX} client ${parts})
  vexmor_library(SOURCES ${generated} DEPS api_apiruntime ${ARG_DEPS})
endfunction()

# vexmor_api_server(SPEC api/x.yaml NAMESPACE vexmor::a::b PREFIX name [NAME target]
#                   [MAX_BODY_BYTES n] [SOURCES a.cc ...] [DEPS target ...] [PRIVATE_DEPS target ...])
# Generates the server side of an OpenAPI document (records, ServerInterface, the binding of each
# operation and HandlerWithOptions) into the build tree of the calling package: <prefix>.h,
# <prefix>_records.cc and <prefix>_binding.cc. They and SOURCES make the package's library, or the
# library NAME. MAX_BODY_BYTES bounds every request body the binding reads (default 1 MiB).
function(vexmor_api_server)
  cmake_parse_arguments(ARG "" "SPEC;NAMESPACE;PREFIX;NAME;MAX_BODY_BYTES" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(options)
  if(ARG_MAX_BODY_BYTES)
    list(APPEND options --max-body-bytes ${ARG_MAX_BODY_BYTES})
  endif()
  _vexmor_api_generate(generated ${ARG_SPEC} ${ARG_NAMESPACE} ${ARG_PREFIX} server ${options})
  set(name)
  if(ARG_NAME)
    set(name NAME ${ARG_NAME})
  endif()
  vexmor_library(${name} SOURCES ${generated} ${ARG_SOURCES} DEPS api_apiserver ${ARG_DEPS}
                 PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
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
