/*
 * Checks the module from a Lua script that calls it through require.
 */
#include "pkg/actions/lua/uuid/uuid.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::uuid {
namespace {

using UUIDTest = ModuleTest;

TEST_F(UUIDTest, RandomVersion4) {
  // In Lua patterns %x also matches capitals, so the separate %u search is what enforces
  // lowercase.
  EXPECT_EQ(Run(R"(
    local uuid = require('uuid')
    local seen = {}
    for i = 1, 100 do
      local u = uuid.new()
      assert(#u == 36 and u:find('^%x%x%x%x%x%x%x%x%-%x%x%x%x%-4%x%x%x%-[89ab]%x%x%x%-%x+$') and not u:find('%u'), u)
      assert(not seen[u], u)
      seen[u] = true
    end
  )"),
            "");
}

}  // namespace
}  // namespace vexmor::actions::lua::uuid
