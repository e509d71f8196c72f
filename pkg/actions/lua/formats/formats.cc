/*
 * Gives scripts a client for Delta tables and hands them a table's log. Open works out the
 * endpoint once and keeps it with the context in a Module, which NewDeltaClient looks up to build
 * a DeltaClient from the script's keys. GetTable then finds that client through its own handle and
 * pushes what it read. Both functions check their string arguments before they look up a handle,
 * and pass failures back as errors.
 */
#include "pkg/actions/lua/formats/formats.h"

#include <cctype>

#include <fmt/format.h>

#include "pkg/actions/lua/formats/delta_client.h"
#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/handle.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/aws/credentials.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::formats {
namespace {

using util::CheckString;

// These are used as template arguments, which must be named arrays with static storage; a string
// literal in their place would not compile.
constexpr char kModuleMeta[] = "vexmor.formats.module";
constexpr char kClientMeta[] = "vexmor.formats.delta_client";

// What Open fixed for every client of the state.
struct Module {
  Context ctx;
  std::string endpoint;
};

Result<int> GetTable(lua_State* L) {
  const std::string_view repository = CheckString(L, 1);
  const std::string_view ref = CheckString(L, 2);
  const std::string_view prefix = CheckString(L, 3);
  auto client = util::Handle<DeltaClient, kClientMeta>(L, "delta client");
  if (!client) return Fail(client.error());
  // The state's memory headroom goes along as the limit, so a log too large for the script fails
  // before anything is pushed.
  auto table = (*client)->GetTable(repository, ref, prefix, luart::State::Of(L).memory_headroom());
  if (!table) return Fail(table.error());
  auto versions = util::DeepPush(L, table->versions);
  if (!versions) return Fail(versions.error());
  auto metadata = util::DeepPush(L, table->metadata);
  if (!metadata) return Fail(metadata.error());
  // Two results in the order they were pushed: the versions, then the metadata.
  return 2;
}

// The functions of a client table, each made for the client it is given.
const luaL_Reg kClientFunctions[] = {
    {"get_table", luart::Function<GetTable>},
    {nullptr, nullptr},
};

Result<int> NewDeltaClient(lua_State* L) {
  const std::string_view access_key_id = CheckString(L, 1);
  const std::string_view secret_access_key = CheckString(L, 2);
  const std::string_view region = util::OptionalString(L, 3);
  auto module = util::Handle<Module, kModuleMeta>(L, "formats module");
  if (!module) return Fail(module.error());
  // The script's texts are copied into strings because the provider lives on in the client after
  // this call.
  deltorn::storage::AWSProperties props{
      .Region = std::string(region),
      .ForcePathStyle = true,
      .CredsProvider = vexmor::aws::StaticProvider({std::string(access_key_id), std::string(secret_access_key), ""}),
      .Endpoint = (*module)->endpoint,
  };
  auto client = std::make_shared<DeltaClient>(std::make_shared<AWSInfo>(std::move(props)), (*module)->ctx);
  if (Error err = util::PushClientTable<DeltaClient, kClientMeta>(L, client, kClientFunctions)) return Fail(err);
  return 1;
}

}  // namespace

std::string Endpoint(std::string_view server_address) {
  // A bare ":port" listens on every interface; the server is reached on this host's.
  const bool bare_port = server_address.size() > 1 && server_address[0] == ':' &&
                         std::isdigit(static_cast<unsigned char>(server_address[1])) != 0;
  return fmt::format("http://{}{}", bare_port ? "localhost" : "", server_address);
}

Error Open(lua_State* L, const Context& ctx, std::string_view server_address) {
  const luaL_Reg functions[] = {
      {"delta_client", luart::Function<NewDeltaClient>},
      {nullptr, nullptr},
  };
  auto module = std::make_shared<Module>(Module{ctx, Endpoint(server_address)});
  return util::OpenClientModule<Module, kModuleMeta>(L, "formats", module, functions);
}

}  // namespace vexmor::actions::lua::formats
