# Writes OUT, a C++ source defining `const LuaSources& FUNCTION()` that holds every file of FILES
# (paths relative to ROOT, "|"-separated) under its relative path. Run with cmake -P.
string(REPLACE "|" ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(i 0)
foreach(rel ${FILES})
  file(READ "${ROOT}/${rel}" hex HEX)
  if(hex STREQUAL "")
    string(APPEND entries "      {\"${rel}\", std::string()},\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND arrays "constexpr char k${i}[] = {${bytes}};\n")
    string(APPEND entries "      {\"${rel}\", std::string(k${i}, sizeof k${i})},\n")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the Lua files under ${ROOT}; do not edit.
#include \"pkg/actions/lua/sources.h\"

namespace vexmor::actions::lua {
namespace {
${arrays}}  // namespace

const LuaSources& ${FUNCTION}() {
  static const LuaSources sources{{
${entries}  }};
  return sources;
}

}  // namespace vexmor::actions::lua
")
# Rewritten only when changed, so an unchanged tree does not recompile.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
