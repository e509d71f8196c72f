#pragma once
// Pushing native values onto a Lua stack. Lists (vectors, fixed-size arrays, complex numbers as
// {real, imaginary}) become tables marked as arrays; maps become plain tables, their null entries
// left out. A kind the bridge has no form for is refused at compile time.
//
// The push runs protected: running out of memory, of stack, or past kMaxDepth levels of nesting
// returns an error and leaves the stack as it was.

#include <array>
#include <complex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <lua.hpp>

#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/value.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::util {

// The Lua global array(t): marks t as a list and returns it.
int LuaArray(lua_State* L);

// "not enough memory" when a native result of bytes, built outside the interpreter's accounting,
// could not fit in what the state may still allocate: refused before it is built, since the copy
// pushed afterwards could not fit either.
Error CheckRoom(lua_State* L, size_t bytes);

// What the state may still allocate less held: the room for a native result built while held
// bytes of other native values, outside the interpreter's accounting, are alive beside it.
size_t RoomBeside(lua_State* L, size_t held);

namespace detail {

// Sets a new marker table as the metatable of the table on top.
void MarkArray(lua_State* L);
// Raises when depth passes kMaxDepth or the stack cannot take `slots` more values.
void Enter(lua_State* L, int depth, int slots);

template <typename T>
struct IsList : std::false_type {};
template <typename T, typename A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <typename T, size_t N>
struct IsList<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T>
struct IsComplex : std::false_type {};
template <typename T>
struct IsComplex<std::complex<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
bool IsNull(const T& v) {
  if constexpr (std::is_same_v<T, Value>)
    return v.is_null();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else
    return std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>;
}

// Every frame of this recursion holds references and iterators only, so a raise inside it skips
// no destructor.
template <typename T>
void Push(lua_State* L, const T& v, int depth);

template <typename Seq>
void PushList(lua_State* L, const Seq& seq, int depth) {
  Enter(L, depth, 3);
  lua_createtable(L, static_cast<int>(seq.size()), 0);
  MarkArray(L);
  int i = 0;
  for (const auto& item : seq) {
    ++i;
    if (IsNull(item)) continue;  // a hole
    Push(L, item, depth + 1);
    lua_rawseti(L, -2, i);
  }
}

template <typename T>
void Push(lua_State* L, const T& v, int depth) {
  if constexpr (std::is_same_v<T, Value>) {
    std::visit([&](const auto& x) { Push(L, x, depth); }, v.v);
  } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
    lua_pushnil(L);
  } else if constexpr (std::is_same_v<T, bool>) {
    lua_pushboolean(L, v ? 1 : 0);
  } else if constexpr (std::is_arithmetic_v<T>) {
    lua_pushnumber(L, static_cast<lua_Number>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    const std::string_view s(v);
    lua_pushlstring(L, s.data(), s.size());
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      Push(L, *v, depth);
    else
      lua_pushnil(L);
  } else if constexpr (IsComplex<T>::value) {
    const std::array<typename T::value_type, 2> parts{v.real(), v.imag()};
    PushList(L, parts, depth);
  } else if constexpr (IsList<T>::value) {
    PushList(L, v, depth);
  } else if constexpr (IsMap<T>::value) {
    Enter(L, depth, 3);
    lua_createtable(L, 0, static_cast<int>(v.size()));
    for (const auto& [key, value] : v) {
      if (IsNull(value)) continue;
      Push(L, key, depth + 1);
      Push(L, value, depth + 1);
      lua_rawset(L, -3);
    }
  } else {
    static_assert(sizeof(T) == 0, "contains unsupported type");
  }
}

}  // namespace detail

// Pushes exactly one value for v and returns 1, or returns the error with nothing pushed, so a
// module body can end with `return DeepPush(L, result);`.
template <typename T>
Result<int> DeepPush(lua_State* L, const T& v) {
  Error err = luart::Protected(L, 0, 1, [&](lua_State* S) {
    detail::Push(S, v, 0);
    return 1;
  });
  if (err) return Fail(err);
  return 1;
}

}  // namespace vexmor::actions::lua::util
