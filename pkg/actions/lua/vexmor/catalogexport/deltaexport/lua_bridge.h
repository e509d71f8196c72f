#pragma once
// What the module's functions need of the running Lua call: its string arrays, the hook's print,
// the script's path transformer and the writer that stores files through the script's function.
// Everything that calls into the interpreter runs protected: a Lua error comes back as an Error.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/path_resolution.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/writer.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

// The elements 1..n (raw length, raw access) of the table at idx as texts: a number by its text
// form, any other non-string value as "". A value that is not a table gives no elements.
Result<std::vector<std::string>> pullStringSlice(lua_State* L, int idx);

// Calls the global print with text when print is a function; otherwise does nothing.
Error luaPrint(lua_State* L, std::string_view text);

// The first error of a Lua function the exporter called (the write function, the path
// transformer), shared by the transformer and the writer of one export: once it is set the
// transformer calls nothing and the writer writes nothing, so no file rewritten after a failed
// transform is stored. The module then raises that function's own error text.
struct luaCallFailure {
  Error err;
};

// A transformer that calls the function at idx of the running call (which must stay on the stack
// while the transformer is used) with one path and takes its result as text (a number by its text
// form, anything else as ""). None when the value at idx is not a function.
pathTransformer pullPathTransformer(lua_State* L, int idx, std::shared_ptr<luaCallFailure> failure);

// Stores each file by calling the Lua function at fnIdx as write(bucket, key, data), the key being
// keyPrefix and the file's path joined with "/" and cleaned (the prefix left out when empty).
class luaExportWriter final : public ExportWriter {
 public:
  luaExportWriter(lua_State* l, int fn_idx, std::string bucket, std::string key_prefix,
                  std::shared_ptr<luaCallFailure> failure)
      : l_(l),
        fnIdx_(fn_idx),
        bucket_(std::move(bucket)),
        keyPrefix_(std::move(key_prefix)),
        failure_(std::move(failure)) {}

  Error WriteFile(std::string_view path, std::string_view data) override;

 private:
  lua_State* l_;
  int fnIdx_;
  std::string bucket_;
  std::string keyPrefix_;
  std::shared_ptr<luaCallFailure> failure_;
};

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
