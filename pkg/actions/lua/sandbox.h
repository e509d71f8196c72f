#pragma once
// The sandbox every hook script runs in: a state with a reduced set of standard libraries (a base
// library without file access whose print writes into the hook's output, a package library that
// loads only the program's own modules, and the interpreter's table, string, bit32, math and
// debug libraries) plus the program's modules. No io, os or coroutine library is opened, so
// whatever a script does outside the interpreter goes through those modules.

#include <string_view>

#include "pkg/actions/lua/sources.h"
#include "platform/errors/errors.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua {

// Destination of print. WriteString must not throw; a failure to write is ignored.
class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  virtual void WriteString(std::string_view text) = 0;
};

struct SandboxOptions {
  bool net_http_enabled = false;
  std::string_view server_address;
  // The Lua files require may load; none when null. Must outlive the state.
  const LuaSources* sources = nullptr;
};

// Opens the sandbox's libraries in a fresh state, each stored in the loaded-modules table and as a
// global, then calls Open. The modules that call outside services are bounded by the state's
// Context (the hook run's). out must outlive the state. Fails only when an opener fails (out of
// memory).
//
// The debug library holds only traceback and getinfo: the state's count hook is what ends a script
// whose run is cancelled or out of time, and the host's objects sit in upvalues and the registry,
// none of which a script may reach. The string library's pattern functions are our own, which
// stop at the state's deadline too.
Error OpenSafe(luart::State& state, const SandboxOptions& opts, OutputWriter& out);

// Registers the program's modules in the loaded-modules table (never as globals) and the global
// function array.
Error Open(luart::State& state, const SandboxOptions& opts);

// The opener of "_G" (a lua_CFunction): the safe base library over the writer set by OpenSafe.
int BaseOpen(lua_State* L);

}  // namespace vexmor::actions::lua
