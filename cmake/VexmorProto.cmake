# vexmor_proto(TARGET t PROTOS a.proto ...)
# The one way stored records are compiled. pkg/ is the import root, so one package's .proto imports
# another's as "graveler/graveler.proto" and the descriptors carry those names. (protobuf_generate
# would put the package's own directory first on the import path and name the files without their
# directory.) Generated files land under the build tree's pkg/ and are included by their path from
# the repository root ("pkg/kv/secondary_index.pb.h"); their headers include each other from there.
find_package(Protobuf REQUIRED)
function(vexmor_proto)
  cmake_parse_arguments(ARG "" "TARGET" "PROTOS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/pkg ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^\\.\\.")
    message(FATAL_ERROR "vexmor_proto: ${CMAKE_CURRENT_SOURCE_DIR} is not under pkg/")
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/pkg/${rel})
  foreach(proto ${ARG_PROTOS})
    get_filename_component(base ${proto} NAME_WE)
    set(srcs ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${srcs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc -I ${CMAKE_SOURCE_DIR}/pkg --cpp_out=${CMAKE_BINARY_DIR}/pkg
              ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
      COMMENT "protoc ${rel}/${proto}")
    target_sources(${ARG_TARGET} PRIVATE ${srcs})
  endforeach()
  target_include_directories(${ARG_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/pkg)
  target_link_libraries(${ARG_TARGET} PUBLIC ${Protobuf_LIBRARIES})
endfunction()
