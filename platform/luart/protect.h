#pragma once
// Calling the Lua 5.2 C API from C++ without letting a Lua error unwind through C++ frames.
//
// The interpreter is C and raises errors with longjmp. A longjmp that crosses a C++ frame owning an
// object with a destructor skips that destructor (a leak at best), and a C++ exception that crosses
// the interpreter's C frames is undefined. So the rules of this layer are:
//
//  - C++ code that owns resources reaches every API function that may raise (anything that
//    allocates, calls a metamethod or calls Lua code) only through Protected, which runs it under
//    lua_pcall and hands the failure back as an Error.
//  - A C function exposed to scripts is written as a Body wrapped by Function<Body>: the body
//    reports a failure by returning an Error; Function raises it only after the body's frame, and
//    everything it owned, is gone. A body may use the interpreter's own argument checks
//    (luaL_check*) only before it owns anything.
//  - No C++ exception leaves a body or a protected function: Function and Protected turn one into
//    a Lua error.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::luart {

// A non-owning reference to a callable, trivially destructible, so a longjmp may cross it.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT(google-explicit-constructor): passed as a lambda at every call site
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(args...); }) {}

  R operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Runs body(L) in protected mode over the nargs values on top of the stack. On success the body's
// results are left on the stack, adjusted to nresults (LUA_MULTRET keeps them all); on failure the
// stack is as it was without the nargs values, and the error's text is returned. The body runs in
// a frame of its own: it sees the nargs values at indices 1..nargs and nothing of the caller's
// stack (pass what it needs as arguments, or use pseudo-indices). The body may call
// any API function, but its own frame must not own objects with destructors across those calls.
Error Protected(lua_State* L, int nargs, int nresults, FunctionRef<int(lua_State*)> body);

// The text of the value at idx as an error message, without calling into the interpreter in a way
// that could raise: strings as they are, numbers in Lua's form, anything else as Lua's
// lua.c does ("(error object is a %s value)").
std::string ErrorText(lua_State* L, int idx);

// Pushes the Lua error value for err: its message, prefixed with the position of the Lua code at
// the given call level (as luaL_where). Never raises: when the push itself runs out of memory, the
// interpreter's memory error is left on top instead. Exactly one value is pushed.
void PushError(lua_State* L, const Error& err, int level);

// Lua's require-with-opener step without a global: calls opener with the module name and stores
// its result in the loaded-modules table under name. The stack is left as it was.
Error OpenModule(lua_State* L, const char* name, lua_CFunction opener);

namespace detail {
Result<int> RunBody(Result<int> (*body)(lua_State*), lua_State* L);
}  // namespace detail

// A lua_CFunction made from a body that returns its number of results or an Error; see the rules
// at the top of this file.
template <Result<int> (*Body)(lua_State*)>
int Function(lua_State* L) {
  {
    Result<int> r = detail::RunBody(Body, L);
    if (r) return *r;
    PushError(L, r.error(), 1);
  }
  return lua_error(L);
}

}  // namespace vexmor::luart
