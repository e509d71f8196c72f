/*
 * Builds the table that require('aws') returns and the parts its two client factories share. A
 * factory call ends in PushClient, which checks the script's arguments and binds them as upvalues
 * to the client's functions. When one of those functions runs, Settings::Of reads them back in the
 * same order, and DefaultRegion steps in if they name no region.
 */
#include "pkg/actions/lua/storage/aws/aws.h"

#include <cstdlib>
#include <filesystem>

#include "pkg/actions/lua/storage/aws/internal.h"
#include "platform/aws/credentials.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::storage::aws {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

int OpenAWS(lua_State* L) {
  const luaL_Reg functions[] = {
      {"s3_client", OpenS3Client},
      {"glue_client", OpenGlueClient},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

// The order is the one PushClient took its arguments in: key id, secret, region, endpoint. Reading
// by length keeps zero bytes inside a value.
Settings Settings::Of(lua_State* L) {
  auto text = [L](int i) {
    size_t len = 0;
    const char* s = lua_tolstring(L, lua_upvalueindex(i), &len);
    return std::string(s == nullptr ? "" : s, len);
  };
  return Settings{text(1), text(2), text(3), text(4)};
}

Result<std::string> DefaultRegion() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string region = Env(name); !region.empty()) return region;
  }
  std::string path = Env("AWS_CONFIG_FILE");
  if (path.empty() && !Env("HOME").empty()) path = Env("HOME") + "/.aws/config";
  // With an error code, exists() answers false on a failed lookup instead of throwing, so such a
  // path counts as no config file.
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) return std::string();
  auto profiles = vexmor::aws::ReadProfiles(path, /*config_file=*/true);
  if (!profiles) return Fail(profiles.error());
  const std::string profile = Env("AWS_PROFILE").empty() ? "default" : Env("AWS_PROFILE");
  const auto it = profiles->find(profile);
  if (it == profiles->end()) return std::string();
  const auto region = it->second.find("region");
  return region == it->second.end() ? std::string() : region->second;
}

int PushClient(lua_State* L, const luaL_Reg* functions) {
  CheckString(L, 1);
  CheckString(L, 2);
  OptionalString(L, 3);
  OptionalString(L, 4);
  // Drops extra arguments and pads absent ones with nil, so slots 3 and 4 exist for lua_replace
  // and exactly four upvalues lie above the table for luaL_setfuncs.
  lua_settop(L, 4);
  for (int i = 3; i <= 4; i++) {
    if (lua_isnone(L, i) || lua_isnil(L, i)) {
      lua_pushliteral(L, "");
      lua_replace(L, i);
    }
  }
  lua_newtable(L);
  lua_insert(L, 1);
  // The settings are the upvalues: a key pair in a table field would be one pairs() away from print.
  luaL_setfuncs(L, functions, 4);
  return 1;
}

Error Open(lua_State* L) { return luart::OpenModule(L, "aws", OpenAWS); }

}  // namespace vexmor::actions::lua::storage::aws
