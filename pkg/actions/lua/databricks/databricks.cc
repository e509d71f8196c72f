/*
 * Lets Lua scripts create schemas, register external tables and run SQL statements in a Databricks
 * workspace. A script first calls client with a host and a token, and the table it gets back
 * carries the workspace client that the other functions fetch through util::Handle. Those calls
 * run under the context of the Lua state, and errors come back as failed results with added
 * detail. Registering a table is the one operation with its own retry loop, driven by Backoff and
 * by a clock that the host may replace.
 */
#include "pkg/actions/lua/databricks/databricks.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/handle.h"
#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/databricks/client.h"
#include "platform/httpclient/url.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::databricks {
namespace {

using Workspace = vexmor::databricks::WorkspaceClient;

// NewClient and every function that fetches the client must use this same key, or the handle
// lookup would not match what was stored.
constexpr char kClientMeta[] = "vexmor.databricks.client";
constexpr size_t kMaxTableName = 255;

using util::CheckString;

const Context& HookContext(lua_State* L) { return luart::State::Of(L).context(); }

// Prefers the clock in the state's host slot, which lets the host control waiting. Otherwise one
// real clock is shared by all states; being static, it outlives the returned reference.
clock::Clock& ClockOf(lua_State* L) {
  if (auto* c = static_cast<clock::Clock*>(luart::State::Of(L).Host(&kClockHostKey))) return *c;
  static const std::shared_ptr<clock::Clock> real = clock::Real();
  return *real;
}

// Judges by the message text alone, so it also works on wrapped errors as long as the wrapping
// keeps the cause's words.
bool AlreadyExists(const Error& err) { return err.Message().find("already exists") != std::string::npos; }

Result<int> CreateSchema(lua_State* L) {
  const std::string_view schema = CheckString(L, 1);
  const std::string_view catalog = CheckString(L, 2);
  const bool get_if_exists = lua_toboolean(L, 3) != 0;
  auto client = util::Handle<Workspace, kClientMeta>(L, "databricks client");
  if (!client) return Fail(client.error());
  const Context& ctx = HookContext(L);
  // Scripts pass the schema first and the catalog second; the client takes them the other way
  // round.
  auto created = (*client)->CreateSchema(ctx, std::string(catalog), std::string(schema));
  if (created) return util::DeepPush(L, created->Name);
  // Only a conflict leads to the lookup, and only when the script asked for it; any other failure
  // is reported as it is.
  if (get_if_exists && AlreadyExists(created.error())) {
    auto existing = (*client)->GetSchema(ctx, fmt::format("{}.{}", catalog, schema));
    if (!existing) return Fail(errors::Wrapf(existing.error(), "failed getting schema \"{}\"", schema));
    return util::DeepPush(L, existing->Name);
  }
  return Fail(errors::Wrapf(created.error(), "failed creating schema \"{}\"", schema));
}

struct ExternalTable {
  std::string name;
  std::string location;
  std::string description;  // empty: no comment
  std::string warehouse;
  std::string catalog;
  std::string schema;
};

// One attempt at creating the table; its final state.
Result<std::string> CreateExternalTable(const Context& ctx, const Workspace& client, const ExternalTable& t) {
  auto fail = [&](const Error& cause) {
    return Fail(errors::Wrapf(cause, "external table \"{}\" creation failed", t.name));
  };
  // The name goes into the statement unquoted, so it has to pass this check before the SQL is
  // built. The location and the description are quoted instead.
  if (Error err = ValidateExternalTable(t.name, t.location)) return fail(err);
  std::string statement = fmt::format("CREATE EXTERNAL TABLE {} LOCATION {}", t.name, QuoteLiteral(t.location));
  if (!t.description.empty()) statement += " COMMENT " + QuoteLiteral(t.description);
  auto status = client.ExecuteAndWait(
      ctx, {.WarehouseID = t.warehouse, .Catalog = t.catalog, .Schema = t.schema, .Statement = std::move(statement)});
  if (!status) return fail(status.error());
  return status->State;
}

// An existing table is replaced: deleted once, then created again while the service still reports
// it as existing, under the retry policy.
Result<std::string> RegisterExternalTable(const Context& ctx, const Workspace& client, clock::Clock& clock,
                                          const ExternalTable& t) {
  auto state = CreateExternalTable(ctx, client, t);
  // Success and unrelated errors both end here; the existing table is deleted only after a
  // conflict.
  if (state || !AlreadyExists(state.error())) return state;
  if (Error err = client.DeleteTable(ctx, fmt::format("{}.{}.{}", t.catalog, t.schema, t.name))) {
    return Fail(errors::Wrapf(err, "failed deleting an existing table \"{}\"", t.name));
  }
  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Backoff backoff;
  // The time budget starts after the deletion, so the first attempt and the deletion do not count
  // against it.
  const auto start = clock.Now();
  for (;;) {
    state = CreateExternalTable(ctx, client, t);
    if (state || !AlreadyExists(state.error())) return state;
    const auto wait = backoff.Next(clock.Now() - start, unit(random));
    // Out of time: the caller gets the last conflict error, not a separate timeout.
    if (!wait) return state;
    // A sleep that ends early means the context is done, so its error replaces the conflict.
    if (!clock.Sleep(ctx, *wait)) return Fail(ctx.Err());
  }
}

Result<int> RegisterExternalTableFunction(lua_State* L) {
  const std::string_view name = CheckString(L, 1);
  const std::string_view location = CheckString(L, 2);
  const std::string_view warehouse = CheckString(L, 3);
  const std::string_view catalog = CheckString(L, 4);
  const std::string_view schema = CheckString(L, 5);
  ExternalTable t{.name = std::string(name),
                  .location = std::string(location),
                  .description = {},
                  .warehouse = std::string(warehouse),
                  .catalog = std::string(catalog),
                  .schema = std::string(schema)};
  // Hyphens would fail the name check, so "daily-events" is registered as "daily_events". This
  // happens before any request, so creation and deletion use the same name.
  std::ranges::replace(t.name, '-', '_');
  // Metadata that is missing or does not convert is no metadata.
  if (lua_istable(L, 6)) {
    if (auto metadata = util::PullTable(L, 6)) {
      if (const auto* fields = metadata->get_if<util::Map>()) {
        if (const auto it = fields->find("description"); it != fields->end()) {
          // A description that is not a string is ignored, which leaves the field empty and the
          // COMMENT clause out.
          if (const auto* d = it->second.get_if<std::string>()) t.description = *d;
        }
      }
    }
  }
  auto client = util::Handle<Workspace, kClientMeta>(L, "databricks client");
  if (!client) return Fail(client.error());
  auto state = RegisterExternalTable(HookContext(L), **client, ClockOf(L), t);
  if (!state) return Fail(state.error());
  return util::DeepPush(L, *state);
}

Result<int> ExecuteStatement(lua_State* L) {
  const std::string_view statement = CheckString(L, 1);
  const std::string_view warehouse = CheckString(L, 2);
  const std::string_view catalog = CheckString(L, 3);
  const std::string_view schema = CheckString(L, 4);
  auto client = util::Handle<Workspace, kClientMeta>(L, "databricks client");
  if (!client) return Fail(client.error());
  auto status = (*client)->ExecuteAndWait(HookContext(L), {.WarehouseID = std::string(warehouse),
                                                           .Catalog = std::string(catalog),
                                                           .Schema = std::string(schema),
                                                           .Statement = std::string(statement)});
  // The three names in the message are the warehouse, the catalog and the schema, in that order,
  // followed by the full statement text.
  if (!status) {
    return Fail(errors::Errorf("execute statement failed: \"{}.{}.{}\" statement: \"{}\" {}", warehouse, catalog,
                               schema, statement, status.error().Message()));
  }
  return util::DeepPush(L, status->State);
}

Result<int> NewClient(lua_State* L) {
  const std::string_view host = CheckString(L, 1);
  const std::string_view token = CheckString(L, 2);
  // The clock pointer is built on an empty owner, so it shares no ownership and never deletes the
  // clock. The clock must therefore outlive the client.
  auto client = Workspace::New({.Host = std::string(host),
                                .Token = std::string(token),
                                .HTTP = nullptr,
                                .Clock = std::shared_ptr<clock::Clock>(std::shared_ptr<void>(), &ClockOf(L)),
                                .StatementTimeout = std::chrono::minutes(20)});
  if (!client) return Fail(client.error());
  const luaL_Reg functions[] = {
      {"create_schema", luart::Function<CreateSchema>},
      {"register_external_table", luart::Function<RegisterExternalTableFunction>},
      {"execute_statement", luart::Function<ExecuteStatement>},
      {nullptr, nullptr},
  };
  if (Error err = util::PushClientTable<Workspace, kClientMeta>(L, *client, functions)) return Fail(err);
  return 1;
}

int OpenDatabricks(lua_State* L) {
  const luaL_Reg functions[] = {
      {"client", luart::Function<NewClient>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

// Collects the faults of both arguments, so that one error can report a bad name and a bad
// location together.
Error ValidateExternalTable(std::string_view name, std::string_view location) {
  std::vector<Error> faults;
  // Only ASCII letters, digits and underscores pass, whatever the locale; 255 characters are
  // accepted and 256 are not.
  const bool valid_name =
      name.size() <= kMaxTableName && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
  if (!valid_name) faults.push_back(ErrInvalidTableName);
  // As a request-URI parser takes it: an absolute URI or an absolute path.
  auto uri = httpclient::ParseURL(location);
  if (!uri) {
    faults.push_back(uri.error());
  } else if (uri->scheme.empty() && !location.starts_with('/')) {
    faults.push_back(errors::Errorf("parse \"{}\": invalid URI for request", location));
  }
  return errors::Join(std::move(faults));
}

// Puts a backslash before quotes and backslashes, so that neither can end the literal early: it's
// becomes 'it\'s'.
std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Picks a wait between half and one and a half times the current interval, then grows the interval
// by half. With an interval of 1000 ms and unit 0.25, the wait is 500 + 250 = 750 ms and the next
// interval is 1500 ms. Growth stops at 10 seconds: 8000 ms would give 12000 and becomes 10000.
std::optional<std::chrono::milliseconds> Backoff::Next(std::chrono::nanoseconds elapsed, double unit) {
  const double current = static_cast<double>(interval.count());
  const auto wait = std::chrono::milliseconds(static_cast<int64_t>(current * 0.5 + current * unit));
  interval =
      std::min(std::chrono::milliseconds(static_cast<int64_t>(current * 1.5)), std::chrono::milliseconds(10'000));
  // The wait itself counts: 750 ms after 89.5 seconds would end at 90.25, so there is no further
  // attempt. Ending at exactly 90 is still allowed.
  if (elapsed + wait > std::chrono::seconds(90)) return std::nullopt;
  return wait;
}

Error Open(lua_State* L) { return luart::OpenModule(L, "databricks", OpenDatabricks); }

}  // namespace vexmor::actions::lua::databricks
