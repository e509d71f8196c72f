// The Glue client table of the "aws" module.

#include <cctype>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "pkg/actions/lua/storage/aws/internal.h"
#include "pkg/actions/lua/util/json_value.h"
#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/aws/credentials.h"
#include "platform/glue/client.h"
#include "platform/glue/records.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::storage::aws {
namespace {

using nlohmann::json;

// The region comes from the client table, then from the default configuration, which is consulted
// only when the table names none. The token in the credentials stays empty because a factory takes
// just a key pair.
Result<glue::Client> NewClient(const Settings& settings) {
  std::string region = settings.region;
  if (region.empty()) {
    auto fallback = DefaultRegion();
    if (!fallback) return Fail(fallback.error());
    region = *fallback;
  }
  if (region.empty()) {
    // An endpoint of its own still needs a region to sign for; AWS's own needs one to be found.
    if (settings.endpoint.empty()) return Fail(errors::New("an AWS region is required, but was not found"));
    region = "us-east-1";
  }
  return glue::Client(
      {.Region = region,
       .Endpoint = settings.endpoint,
       .Credentials = vexmor::aws::StaticProvider({settings.access_key_id, settings.secret_access_key, ""}),
       .HTTP = nullptr});
}

using util::FromJSON;
using util::ToJSON;

// A script's TableInput JSON in the wire form of the record.
Result<json> TableInput(std::string_view text) {
  // The parser reports bad text by throwing; the catch turns that into an Error, so the caller
  // handles it like a record that does not decode.
  json in;
  try {
    in = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(errors::New(e.what()));
  }
  return glue::DecodeRecord(in, glue::TableInputShape());
}

const Context& HookContext(lua_State* L) { return luart::State::Of(L).context(); }

// Must run inside one of the client's own functions, because the settings are read from the
// upvalues of the running function. The result is the answer's raw text; a refusal by the service
// comes back as an Error whose code the caller can test.
Result<std::string> Call(lua_State* L, std::string_view operation, const json& input) {
  auto client = NewClient(Settings::Of(L));
  if (!client) return Fail(client.error());
  return client->Call(HookContext(L), operation, input.dump());
}

// Arguments are read before any JSON value or client exists, here and in the functions below: a
// failed check raises, and a raise that jumps out of the function would skip their destructors.
// The views stay valid because the arguments remain on the Lua stack.
Result<int> GetTable(lua_State* L) {
  const std::string_view database = CheckString(L, 1);
  const std::string_view table = CheckString(L, 2);
  const std::string_view catalog = OptionalString(L, 3);
  json input{{"DatabaseName", database}, {"Name", table}};
  if (!catalog.empty()) input["CatalogId"] = catalog;
  auto answer = Call(L, "GetTable", input);
  // A missing table is an ordinary outcome for a script, so it gives '' and false; other failures
  // raise.
  if (!answer && glue::HasErrorCode(answer.error(), "EntityNotFoundException")) {
    lua_pushliteral(L, "");
    lua_pushboolean(L, 0);
    return 2;
  }
  if (!answer) return Fail(answer.error());
  // The endpoint is the script's choice. The answer's tree, its record form and their bridge value
  // are alive together beside its text, outside the interpreter's accounting.
  if (!util::JSONTreeFits(*answer, util::RoomBeside(L, answer->size()) / 3)) {
    return Fail(errors::New("operation error Glue: GetTable, not enough memory for the answer"));
  }
  // With exceptions turned off, bad text gives a discarded value, which the next line tests.
  const json wire = json::parse(*answer, nullptr, false);
  if (wire.is_discarded()) return Fail(errors::New("operation error Glue: GetTable, answer is not JSON"));
  json record = glue::RecordForm(wire, glue::GetTableOutputShape());
  // Assigning a member by name throws on a JSON array or scalar, so anything but an object is
  // replaced by an empty one first.
  if (!record.is_object()) record = json::object();
  record["ResultMetadata"] = json::object();
  if (auto r = util::DeepPush(L, FromJSON(record)); !r) return r;
  lua_pushboolean(L, 1);
  return 2;
}

Result<int> CreateTable(lua_State* L) {
  const std::string_view database = CheckString(L, 1);
  const std::string_view text = CheckString(L, 2);
  const std::string_view catalog = OptionalString(L, 3);
  // The record is decoded before the call, so malformed input is refused without a request.
  auto table = TableInput(text);
  if (!table) return Fail(table.error());
  json input{{"DatabaseName", database}, {"TableInput", *table}};
  if (!catalog.empty()) input["CatalogId"] = catalog;
  if (auto answer = Call(L, "CreateTable", input); !answer) return Fail(answer.error());
  return 0;
}

Result<int> UpdateTable(lua_State* L) {
  const std::string_view database = CheckString(L, 1);
  const std::string_view text = CheckString(L, 2);
  const std::string_view catalog = OptionalString(L, 3);
  const std::string_view version = OptionalString(L, 4);
  // A fifth argument that is present must be a boolean, so an explicit nil raises too. Left out,
  // SkipArchive is not sent at all, whereas false is sent as false.
  if (!lua_isnone(L, 5)) luaL_checktype(L, 5, LUA_TBOOLEAN);
  const bool has_skip = !lua_isnone(L, 5);
  const bool skip_archive = lua_toboolean(L, 5) != 0;
  auto table = TableInput(text);
  if (!table) return Fail(table.error());
  json input{{"DatabaseName", database}, {"TableInput", *table}};
  if (!catalog.empty()) input["CatalogId"] = catalog;
  if (!version.empty()) input["VersionId"] = version;
  if (has_skip) input["SkipArchive"] = skip_archive;
  if (auto answer = Call(L, "UpdateTable", input); !answer) return Fail(answer.error());
  return 0;
}

// Unlike GetTable, this raises when the table does not exist.
Result<int> DeleteTable(lua_State* L) {
  const std::string_view database = CheckString(L, 1);
  const std::string_view table = CheckString(L, 2);
  const std::string_view catalog = OptionalString(L, 3);
  json input{{"DatabaseName", database}, {"Name", table}};
  if (!catalog.empty()) input["CatalogId"] = catalog;
  if (auto answer = Call(L, "DeleteTable", input); !answer) return Fail(answer.error());
  return 0;
}

// The size check comes first because std::equal takes the length of a and would otherwise read
// past a shorter b. The casts matter because std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Lets scripts spell option names in any letter case. If two keys differ only in case, the first
// in the map's order wins. The pointer is into m and lives no longer than it does; null means no
// such key.
const util::Value* Field(const util::Map& m, std::string_view name) {
  for (const auto& [k, v] : m) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// The request body to send, and whether an existing database counts as an error.
struct CreateDatabaseOptions {
  json request;
  bool error_on_already_exists = true;
};

// The options table decoded onto the defaults: a DatabaseInput named after the database, and an
// existing database being an error.
Result<CreateDatabaseOptions> DatabaseOptions(lua_State* L, std::string_view database) {
  CreateDatabaseOptions opts{.request = {{"DatabaseInput", {{"Name", database}}}}};
  // Options left out or given as nil keep the defaults; for 'db' the request is
  // {"DatabaseInput":{"Name":"db"}}.
  if (lua_isnoneornil(L, 2)) return opts;
  if (!lua_istable(L, 2)) return Fail(errors::Errorf("PullTable: {}", "table expected"));
  auto table = util::PullTable(L, 2);
  if (!table) return Fail(errors::Errorf("PullTable: {}", table.error().Message()));
  const auto* fields = table->get_if<util::Map>();
  if (fields == nullptr) return Fail(errors::New("DecodeTable: options must be a key/value table, not a list"));
  if (const auto* flag = Field(*fields, "error_on_already_exists"); flag != nullptr && !flag->is_null()) {
    const auto* b = flag->get_if<bool>();
    if (b == nullptr) return Fail(errors::New("DecodeTable: 'error_on_already_exists' expected type 'bool'"));
    opts.error_on_already_exists = *b;
  }
  if (const auto* input = Field(*fields, "create_db_input"); input != nullptr && !input->is_null()) {
    auto decoded = glue::DecodeRecord(ToJSON(*input), glue::CreateDatabaseInputShape());
    if (!decoded) return Fail(errors::Errorf("DecodeTable: {}", decoded.error().Message()));
    // update() replaces whole members, so DatabaseInput is merged apart and put back last. With
    // {"DatabaseInput":{"Description":"d"},"Tags":{"k":"v"}} for 'db', db_input grows to Name and
    // Description; the next update brings in Tags but overwrites DatabaseInput with the bare
    // Description, and the final assignment restores the merged one.
    json db_input = opts.request["DatabaseInput"];
    db_input.update(decoded->value("DatabaseInput", json::object()));
    opts.request.update(*decoded);
    opts.request["DatabaseInput"] = db_input;
  }
  return opts;
}

Result<int> CreateDatabase(lua_State* L) {
  const std::string_view database = CheckString(L, 1);
  auto opts = DatabaseOptions(L, database);
  if (!opts) return Fail(opts.error());
  // Checked after the merge, since the options may carry a Name of their own: 'other' for database
  // 'db' is refused here, before a request is made.
  const std::string name = opts->request["DatabaseInput"].value("Name", "");
  if (name != database) {
    return Fail(
        errors::Errorf("database name in input ({}) doesn't match database name parameter ({})", name, database));
  }
  auto answer = Call(L, "CreateDatabase", opts->request);
  // Only the already-exists code is forgiven, and only when the script asked for it; other
  // failures raise either way.
  if (!answer &&
      !(opts->error_on_already_exists == false && glue::HasErrorCode(answer.error(), "AlreadyExistsException"))) {
    return Fail(answer.error());
  }
  return 0;
}

// There is no table name here, so the catalog is the second argument, and the database goes out as
// Name.
Result<int> DeleteDatabase(lua_State* L) {
  const std::string_view database = CheckString(L, 1);
  const std::string_view catalog = OptionalString(L, 2);
  json input{{"Name", database}};
  if (!catalog.empty()) input["CatalogId"] = catalog;
  if (auto answer = Call(L, "DeleteDatabase", input); !answer) return Fail(answer.error());
  return 0;
}

// Filled once, read only afterwards.
const std::map<std::string, lua_CFunction>& GlueFunctions() {
  static const std::map<std::string, lua_CFunction> functions = {
      {"get_table", luart::Function<GetTable>},
      {"create_table", luart::Function<CreateTable>},
      {"update_table", luart::Function<UpdateTable>},
      {"delete_table", luart::Function<DeleteTable>},
      {"create_database", luart::Function<CreateDatabase>},
      {"delete_database", luart::Function<DeleteDatabase>},
  };
  return functions;
}

}  // namespace

int OpenGlueClient(lua_State* L) {
  // Built once and kept for the life of the process. The loop binds by reference, so each c_str()
  // points at a key of the static map, not at a copy that would be gone after the loop. The null
  // pair ends the list for luaL_setfuncs.
  static const std::vector<luaL_Reg> functions = [] {
    std::vector<luaL_Reg> regs;
    for (const auto& [name, fn] : GlueFunctions()) regs.push_back({name.c_str(), fn});
    regs.push_back({nullptr, nullptr});
    return regs;
  }();
  return PushClient(L, functions.data());
}

}  // namespace vexmor::actions::lua::storage::aws
