/*
 * Checks the conversion between Lua tables and native values in both directions, and the type
 * checks on native handles. Each test gets a fresh memory-limited state from the fixture; most
 * cases run a small script that leaves its result in the global v, then pull v and compare the
 * value or the exact error text. Pushing is checked by pulling the value back and by Lua
 * assertions on its shape. The stack height is compared after many calls, so the loops clear the
 * stack between cases.
 */
#include <complex>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actions/lua/util/handle.h"
#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::util {
namespace {

// Owns the Lua state of one test. Scripts see the base library and array; the debug library is
// opened just by the handle test that needs it.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 8 MiB limit is part of what is tested: the oversized tables in
    // PullErrorsAndHostileTables are measured against it, so changing it can change which error
    // they give.
    st_ = std::move(*luart::State::New(context::Background(), {.memory_limit = size_t{8} << 20}));
    ASSERT_FALSE(luart::Protected(L(), 0, 0, [](lua_State* S) {
      // luaL_requiref leaves the module on the stack as well as in the global, hence the pop
      // before returning no results.
      luaL_requiref(S, "_G", luaopen_base, 1);
      lua_pop(S, 1);
      lua_register(S, "array", LuaArray);
      return 0;
    }));
  }
  lua_State* L() { return st_->L(); }
  // Runs script, which leaves its value in the global v, and pushes v.
  void PushGlobal(const std::string& script) {
    // The chunk name =t is what puts t:1: in front of errors raised by a script, as one expected
    // message below shows.
    Error err = st_->Load(script, "=t");
    if (!err) err = st_->Call(0, 0);
    ASSERT_FALSE(err) << err.Message();
    lua_getglobal(L(), "v");
  }
  std::unique_ptr<luart::State> st_;
};

// M and Lst keep the empty map and the empty list apart in the expected values, where a bare {}
// would not say which is meant.
Value M(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(Map(entries)); }
Value Lst(std::initializer_list<Value> items) { return Value(List(items)); }

// The _is_array field of the metatable decides between list and map by Lua's notion of truth:
// false gives a map, but 0 is true in Lua and gives a list. A list's length comes from __len when
// there is one, so the case with items 1 and 3 and length 3 keeps a null in the middle.
TEST_F(BridgeTest, PullsListsByTheirMarkerAndMapsOtherwise) {
  const std::pair<const char*, Value> cases[] = {
      {"v = {}", M({})},
      {"v = array({})", Lst({})},
      {"v = {a = 1, b = 'x', c = true}", M({{"a", 1.0}, {"b", "x"}, {"c", true}})},
      // A hole inside the length survives as null.
      {"v = setmetatable({[1] = 'a', [3] = 'c'}, {_is_array = true, __len = function() return 3 end})",
       Lst({"a", Value(), "c"})},
      {"v = {items = array({{}, {x = 1}})}", M({{"items", Lst({M({}), M({{"x", 1.0}})})}})},
      {"v = setmetatable({}, {_is_array = false})", M({})},
      {"v = setmetatable({}, {_is_array = 0})", Lst({})},
      // A plain sequence is a map keyed by the numbers' text; the traversal is not disturbed.
      {"v = {10, 20, 30}", M({{"1", 10.0}, {"2", 20.0}, {"3", 30.0}})},
      // The same table twice (not a cycle) is pulled twice.
      {"local s = {x = 1} v = {a = s, b = s}", M({{"a", M({{"x", 1.0}})}, {"b", M({{"x", 1.0}})}})},
  };
  for (const auto& [script, want] : cases) {
    PushGlobal(script);
    auto got = PullTable(L(), -1);
    ASSERT_TRUE(got.has_value()) << script << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << script;
    // The pulled table must still be there, with nothing left above it from the traversal.
    EXPECT_EQ(lua_gettop(L()), 1) << script;
    lua_settop(L(), 0);
  }
}

// Tables that can't be converted must give an exact message and leave the stack as it was. The
// cases cover wrong types, bad list keys, a failing __len, cycles, deep nesting and values that
// would outgrow the memory limit.
TEST_F(BridgeTest, PullErrorsAndHostileTables) {
  const std::pair<const char*, const char*> cases[] = {
      {"v = {f = print}", "pull table, unsupported type function: cannot convert value into lua"},
      {"v = {[{}] = 1}", "key should be a string (table): cannot convert value into lua"},
      {"v = array({x = 1})", "pull array: expected numeric index, got 'string': cannot convert value into lua"},
      {"v = array({[0] = 1})", "pull array: index 0 outside 1..0: cannot convert value into lua"},
      // Keys read whole and exact, not folded onto the slot of 1.
      {"v = setmetatable({'a', [2^32 + 1] = 'b'}, {_is_array = true, __len = function() return 1 end})",
       "pull array: index 4294967297 outside 1..1: cannot convert value into lua"},
      {"v = array({'a', [1.5] = 'b'})", "pull array: index 1.5 is not an integer: cannot convert value into lua"},
      {"v = setmetatable({}, {_is_array = true, __len = function() return 'x' end})", "object length is not a number"},
      {"v = setmetatable({}, {_is_array = true, __len = function() error('from len') end})", "t:1: from len"},
      {"v = {} v.self = {up = v}", "pull table, table contains itself: cannot convert value into lua"},
      {"v = {} for i = 1, 10000 do v = {v} end", "pull table, stack exhausted"},
      // Shared subtables double at every level: 2^40 leaves from a few hundred bytes of Lua.
      {"v = {'x'} for i = 1, 40 do v = {a = v, b = v} end",
       "pull table, value larger than the state's memory limit: cannot convert value into lua"},
      {"v = setmetatable({}, {_is_array = true, __len = function() return 2^30 end})",
       "pull table, value larger than the state's memory limit: cannot convert value into lua"},
      // Three copies of a 2 MiB text fit the 8 MiB cap, but not beside the text itself: the copy
      // is budgeted against what the state may still allocate.
      {"local s = 'x' for i = 1, 21 do s = s .. s end collectgarbage() v = {s, s, s}",
       "pull table, value larger than the state's memory limit: cannot convert value into lua"},
  };
  for (const auto& [script, message] : cases) {
    PushGlobal(script);
    auto got = PullTable(L(), 1);
    ASSERT_FALSE(got.has_value()) << script;
    EXPECT_EQ(got.error().Message(), message) << script;
    // Messages with this ending must also match ErrCannotPull, so that callers can test for the
    // kind of error. The length errors and the exhausted stack end differently and are not held to
    // it here.
    if (std::string_view(message).ends_with("into lua")) {
      EXPECT_TRUE(errors::Is(got.error(), ErrCannotPull)) << script;
    }
    EXPECT_EQ(lua_gettop(L()), 1) << script;
    lua_settop(L(), 0);
  }
  // The loop left the stack empty, so index 1 holds no value at all, which the message tells apart
  // from a value of the wrong type.
  EXPECT_TRUE(errors::Is(PullTable(L(), 1).error(), ErrCannotPull));
  EXPECT_EQ(PullTable(L(), 1).error().Message(),
            "need a table at index 1, got no value: cannot convert value into lua");
  lua_pushliteral(L(), "s");
  EXPECT_EQ(PullTable(L(), 1).error().Message(), "need a table at index 1, got string: cannot convert value into lua");
}

// PullStringTable takes numbers as their text, so 5 becomes the string 5, but refuses booleans
// both as keys and as values.
TEST_F(BridgeTest, PullsStringTables) {
  PushGlobal("v = {k = 5, s = 'x'}");
  auto got = PullStringTable(L(), 1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"k", "5"}, {"s", "x"}}));
  lua_settop(L(), 0);

  const std::pair<const char*, const char*> cases[] = {
      {"v = {k = true}", "value for key 'k' should be a string (true): cannot convert value into lua"},
      {"v = {[false] = 'x'}", "key should be a string (false): cannot convert value into lua"},
  };
  for (const auto& [script, message] : cases) {
    PushGlobal(script);
    auto failed = PullStringTable(L(), 1);
    ASSERT_FALSE(failed.has_value()) << script;
    EXPECT_EQ(failed.error().Message(), message);
    EXPECT_EQ(lua_gettop(L()), 1);
    lua_settop(L(), 0);
  }
}

// The round trips include empty maps and lists at several depths, since an empty Lua table shows
// which it was by its marker alone. The native containers after them are checked from inside Lua.
TEST_F(BridgeTest, PushesAndRoundTrips) {
  const Value values[] = {
      M({}),
      Lst({}),
      M({{"a", Lst({1.0, "two", true, M({{"x", Lst({})}})})}}),
      Lst({M({}), Lst({Lst({})})}),
  };
  for (const auto& v : values) {
    ASSERT_EQ(DeepPush(L(), v), 1);
    auto back = PullTable(L(), -1);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, v);
    lua_settop(L(), 0);
  }

  ASSERT_EQ(DeepPush(L(), std::vector<std::string>{"a", "b", "c"}), 1);
  lua_setglobal(L(), "list");
  // Integer keys stay numbers, so the script finds numbered[7] but not numbered['7'], and the
  // table carries no list marker.
  ASSERT_EQ(DeepPush(L(), std::map<int, std::string>{{1, "x"}, {7, "y"}}), 1);
  lua_setglobal(L(), "numbered");
  // A complex number arrives as a list of two: the real part 1, then the imaginary part 2.
  ASSERT_EQ(DeepPush(L(), std::complex<double>(1, 2)), 1);
  lua_setglobal(L(), "complex");
  // A Lua table can't hold nil, so the null entry vanishes from the map. In the list below, the
  // null leaves its position empty and c stays at index 3.
  ASSERT_EQ(DeepPush(L(), M({{"gone", Value()}, {"kept", 1.0}})), 1);
  lua_setglobal(L(), "nulls");
  ASSERT_EQ(DeepPush(L(), Lst({"a", Value(), "c"})), 1);
  lua_setglobal(L(), "holes");
  // A failed assert in this chunk comes back as the Error of Call, so one check after it covers
  // all of these shapes.
  Error err = st_->Load(R"(
    assert(getmetatable(list)._is_array == true and #list == 3 and list[3] == 'c')
    assert(numbered[7] == 'y' and numbered['7'] == nil and getmetatable(numbered) == nil)
    assert(complex[1] == 1 and complex[2] == 2 and getmetatable(complex)._is_array)
    assert(nulls.kept == 1 and next(nulls, 'kept') == nil and rawget(nulls, 'gone') == nil)
    assert(holes[1] == 'a' and holes[2] == nil and holes[3] == 'c')
    -- each marked table has its own marker
    assert(getmetatable(list) ~= getmetatable(complex))
    local t = {}
    assert(array(t) == t and getmetatable(t)._is_array)
  )",
                        "=check");
  if (!err) err = st_->Call(0, 0);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(BridgeTest, PushRefusesValuesNestedTooDeeply) {
  // Just past the limit: a native value as deep as the scripts' 10 000 levels could not even be
  // destroyed on a small stack, which is why nothing that builds one may go past the limit.
  Value deep = M({});
  // With the limit of 1000 that the message names, the loop runs 1001 times and leaves 1001 lists
  // around the innermost map.
  for (int i = 0; i < kMaxDepth + 1; i++) {
    List outer;
    outer.push_back(std::move(deep));
    deep = Value(std::move(outer));
  }
  auto got = DeepPush(L(), deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "value nested deeper than 1000 levels");
  // A refused push must leave no half-built table behind.
  EXPECT_EQ(lua_gettop(L()), 0);

  // LuaArray is called directly with a string; its argument error must come back through Call as
  // an Error.
  lua_pushcfunction(L(), LuaArray);
  lua_pushliteral(L(), "s");
  EXPECT_NE(st_->Call(1, 0).Message().find("table expected, got string"), std::string::npos);
}

// Two kinds of native object. Once a script holds the full debug library it can move handles and
// their metatables around: only the type tag tells the handles apart.
struct Apple {
  std::string name = "apple";
};
// The handle boxes of Apple and Brick both hold a tag pointer and a shared_ptr, so the length test
// in HandleSlot can't tell them apart and the tag has to.
struct Brick {
  std::vector<int> weights{1, 2, 3};
};
// Named arrays, because a string literal can't be a template argument.
constexpr char kAppleMeta[] = "test.apple";
constexpr char kBrickMeta[] = "test.brick";

Result<int> AppleName(lua_State* L) {
  // Handle looks at the running function's first upvalue, which is the value the scripts below
  // swap. The shared_ptr it returns keeps the object alive for the rest of the call.
  auto apple = Handle<Apple, kAppleMeta>(L, "apple");
  if (!apple) return Fail(apple.error());
  lua_pushlstring(L, (*apple)->name.data(), (*apple)->name.size());
  return 1;
}

Result<int> BrickWeight(lua_State* L) {
  auto brick = Handle<Brick, kBrickMeta>(L, "brick");
  if (!brick) return Fail(brick.error());
  // The last weight is 3, the number the first script expects.
  lua_pushnumber(L, (*brick)->weights.back());
  return 1;
}

// The scripts run in order on the same two handles. Those that swap an upvalue or a metatable put
// it back before raising the error, so the next case starts with working handles. The case that
// calls __gc twice empties the brick for good, so it has to come after the cases that use the
// brick; the last one needs just its metatable.
TEST_F(BridgeTest, HandlesAreCheckedByTypeBeforeUse) {
  // The full debug library, as a script would need it to move handles between functions.
  ASSERT_FALSE(luart::Protected(L(), 0, 0, [](lua_State* S) {
    luaL_requiref(S, "debug", luaopen_debug, 1);
    lua_pop(S, 1);
    return 0;
  }));
  // The null pair ends the list for luaL_setfuncs.
  const luaL_Reg apple_functions[] = {{"name", luart::Function<AppleName>}, {nullptr, nullptr}};
  const luaL_Reg brick_functions[] = {{"weight", luart::Function<BrickWeight>}, {nullptr, nullptr}};
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_FALSE((PushClientTable<Apple, kAppleMeta>(L(), std::make_shared<Apple>(), apple_functions)));
  lua_setglobal(L(), "apple");
  ASSERT_FALSE((PushClientTable<Brick, kBrickMeta>(L(), std::make_shared<Brick>(), brick_functions)));
  lua_setglobal(L(), "brick");
  const struct {
    const char* script;
    const char* want;  // error text; empty: no error
  } cases[] = {
      {"assert(apple.name() == 'apple' and brick.weight() == 3)", ""},
      // The apple's handle dressed as a brick's (and undressed again, so that its own __gc frees it).
      {"local _, a = debug.getupvalue(apple.name, 1) local _, b = debug.getupvalue(brick.weight, 1) "
       "local ma = debug.getmetatable(a) debug.setmetatable(a, debug.getmetatable(b)) "
       "debug.setupvalue(brick.weight, 1, a) local ok, e = pcall(brick.weight) debug.setmetatable(a, ma) "
       "debug.setupvalue(brick.weight, 1, b) error(e)",
       "not a brick"},
      {"local _, a = debug.getupvalue(apple.name, 1) debug.setupvalue(apple.name, 1, 'text') local ok, e = "
       "pcall(apple.name) debug.setupvalue(apple.name, 1, a) error(e)",
       "not a apple"},
      {"local _, h = debug.getupvalue(brick.weight, 1) debug.getmetatable(h).__gc(h) debug.getmetatable(h).__gc(h) "
       "brick.weight()",
       "not a brick"},
      {"local _, h = debug.getupvalue(brick.weight, 1) debug.getmetatable(h).__gc(io or {}) assert(getmetatable(h) "
       "== false)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Error err = st_->Load(c.script, "=t");
    if (!err) err = st_->Call(0, 0);
    // The last script expects success: __gc ignores a value that is not a handle, and getmetatable
    // gives the false stored in __metatable, so scripts without the debug library don't get the
    // real metatable.
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Searched for inside the message, since error(e) puts the script's position in front of the
      // text.
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::util
