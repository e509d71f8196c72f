#pragma once
// One Lua 5.2 interpreter state with the limits a hostile script must not escape: a memory cap
// (allocations beyond it fail, and the interpreter raises "not enough memory"), a count hook that
// ends the script once its Context is cancelled or past its deadline, and chunk loading from text
// only (binary chunks are refused). A State belongs to one thread.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::luart {

// Wrapped by the error of a call that a script's own error ended (LUA_ERRRUN), as opposed to a
// memory failure, an interruption or an error in the message handler.
inline const Error ErrRuntime = errors::New("lua runtime error");

// Wrapped by every error of a state that ran out of its memory cap.
inline const Error ErrNotEnoughMemory = errors::New("not enough memory");

struct Options {
  // Bytes the interpreter may hold at once (its own accounting of every block it allocates).
  size_t memory_limit = size_t{64} << 20;
  // Virtual-machine instructions between two looks at the Context.
  int check_interval = 1000;
};

class State {
 public:
  // A new, empty state (no libraries opened) governed by ctx and opts. Fails only when the cap
  // leaves no room for the state itself.
  static Result<std::unique_ptr<State>> New(const Context& ctx, Options opts = {});
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  lua_State* L() const { return L_; }
  // The State that owns L (every lua_State made here carries it as its allocator's data).
  static State& Of(lua_State* L);

  const Context& context() const { return ctx_; }
  size_t memory_in_use() const { return used_; }
  size_t memory_limit() const { return limit_; }
  // Bytes the state may still allocate; a module refuses a native result larger than this before
  // building it, since the copy it then pushes could not fit anyway.
  size_t memory_headroom() const { return used_ < limit_ ? limit_ - used_ : 0; }

  // Host objects that the state's C functions reach without exposing them to scripts (the registry
  // and upvalues are both within a script's reach through the debug library). Keys are addresses.
  void SetHost(const void* key, void* value);
  void* Host(const void* key) const;

  // For C functions that run long without executing Lua code, where the count hook never fires
  // (a pattern matcher): true once the Context has ended, and from then on the state fails at its
  // every instruction as after the count hook. The caller then raises interrupt_message().
  bool Interrupted();
  const char* interrupt_message() const { return interrupted_.Message().c_str(); }

  // Loads text as a chunk named chunk_name and pushes the function. A binary chunk, a syntax error
  // or running out of memory pushes nothing and returns the interpreter's message.
  Error Load(std::string_view text, std::string_view chunk_name);

  // lua_pcall of the function below the nargs values on top, with the message handler at msgh (0
  // for none). The error's text is the interpreter's; it wraps ErrNotEnoughMemory after a memory
  // failure, the Context's error after the count hook ended the script, and ErrRuntime after any
  // other error the script raised.
  Error Call(int nargs, int nresults, int msgh = 0);

 private:
  State(const Context& ctx, Options opts) : ctx_(ctx), limit_(opts.memory_limit), interval_(opts.check_interval) {}
  static void* Allocate(void* ud, void* ptr, size_t osize, size_t nsize) noexcept;
  static void CountHook(lua_State* L, lua_Debug* ar);

  Context ctx_;
  size_t limit_;
  int interval_;
  size_t used_ = 0;  // bytes the interpreter holds, by its own accounting
  // Set once the count hook found the Context ended; owned here so the hook's raise owns nothing.
  Error interrupted_;
  std::vector<std::pair<const void*, void*>> hosts_;
  lua_State* L_ = nullptr;
};

}  // namespace vexmor::luart
