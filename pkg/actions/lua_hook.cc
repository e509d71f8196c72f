#include "pkg/actions/lua_hook.h"

#include <fmt/format.h>

#include "pkg/actions/lua/embedded.h"
#include "pkg/actions/lua/sandbox.h"
#include "pkg/actions/lua/util/push.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/module.h"
#include "pkg/actions/lua/vexmor/client.h"
#include "pkg/actions/lua_run.h"
#include "pkg/actions/secure_string.h"
#include "pkg/auth/context.h"
#include "pkg/auth/errors.h"
#include "pkg/auth/model/model.h"
#include "pkg/httputil/client_ip.h"
#include "pkg/logging/logging.h"
#include "pkg/stats/stats.h"
#include "platform/fspath/fspath.h"
#include "platform/httpclient/url.h"
#include "platform/text/text.h"

namespace vexmor::actions {
namespace {

using lua::util::List;
using lua::util::Map;
using lua::util::Value;

// The script's print, into the hook's output.
class LoggingBuffer final : public lua::OutputWriter {
 public:
  LoggingBuffer(std::string& buf, const Context& ctx) : buf_(buf), ctx_(ctx) {}
  void WriteString(std::string_view text) override {
    logging::FromContext(ctx_)
        .WithField("hook_driver", "lua")
        .WithField("hook_output", std::string(text))
        .Trace("lua output captured");
    buf_ += text;
  }

 private:
  std::string& buf_;
  const Context& ctx_;
};

// An in-memory answer of the product's handler, refusing bodies past kMaxScriptBytes.
class ScriptRecorder final : public httputil::ResponseWriter {
 public:
  httputil::Headers& Header() override { return headers_; }
  void WriteHeader(int status_code) override {
    if (!wrote_header_) status_ = status_code;
    wrote_header_ = true;
  }
  Result<size_t> Write(std::string_view bytes) override {
    WriteHeader(200);
    if (bytes.size() > kMaxScriptBytes - body_.size()) {
      too_large_ = true;
      return Fail(errors::Errorf("script object larger than {} bytes", kMaxScriptBytes));
    }
    body_ += bytes;
    return bytes.size();
  }

  int status() const { return status_; }
  bool too_large() const { return too_large_; }
  std::string& body() { return body_; }

 private:
  httputil::Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool too_large_ = false;
  std::string body_;
};

Error SetGlobal(luart::State& state, const char* name, const auto& value) {
  auto pushed = lua::util::DeepPush(state.L(), value);
  if (!pushed) return pushed.error();
  return luart::Protected(state.L(), 1, 0, [name](lua_State* L) {
    lua_pushvalue(L, 1);
    lua_setglobal(L, name);
    return 0;
  });
}

// Reads the script object through the product's API, in process, as the run's user.
Result<std::string> FetchScript(const LuaHook& hook, const Context& ctx, const std::shared_ptr<auth::model::User>& user,
                                const graveler::HookRecord& record) {
  if (!hook.base.endpoint) {
    return Fail(errors::Wrap(ErrInvalidAction,
                             fmt::format("no endpoint configured, cannot request object: {}", hook.script_path)));
  }
  const std::string repository = record.Repository != nullptr ? record.Repository->RepositoryID.String() : "";
  const std::string path =
      fspath::JoinPath({"/api/v1", "repositories", repository, "refs", record.SourceRef.String(), "objects"});
  // Cancelling the run does not reach the fetch; the script's own run is what the context bounds.
  Context fetch_ctx = auth::WithUser(context::Background(), user);
  logging::Fields fields;
  const logging::Fields run_fields = logging::GetFieldsFromContext(ctx);
  for (const char* name : {"repository", "user"}) {
    if (auto it = run_fields.find(name); it != run_fields.end()) fields.insert_or_assign(name, it->second);
  }
  fetch_ctx = logging::AddFields(fetch_ctx, fields);
  httputil::Request req;
  req.method = "GET";
  req.target = httpclient::PathEscape(path) + "?path=" + httpclient::QueryEscape(hook.script_path);
  req.remote_addr = httputil::ClientIPOr(ctx, "[internal (lua)]");
  req.context = fetch_ctx;
  req.body = httputil::StringBody("");
  ScriptRecorder recorder;
  (*hook.base.endpoint)(recorder, req);
  if (recorder.too_large()) {
    return Fail(errors::Wrap(ErrInvalidAction, fmt::format("could not load script_path {}: object larger than {} bytes",
                                                           hook.script_path, kMaxScriptBytes)));
  }
  if (recorder.status() != 200) {
    return Fail(errors::Wrap(
        ErrInvalidAction, fmt::format("could not load script_path {}: HTTP {}", hook.script_path, recorder.status())));
  }
  return std::move(recorder.body());
}

// Names of the embedded library's modules ("vexmor/...") that the script loaded.
std::vector<std::string> LoadedLibraryModules(luart::State& state) {
  std::vector<std::string> names;
  Error err = luart::Protected(state.L(), 0, 0, [&names](lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    if (!lua_istable(L, -1)) return 0;
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING) {
        size_t len = 0;
        const char* key = lua_tolstring(L, -2, &len);
        const std::string_view name(key, len);
        if (name.starts_with("vexmor/")) names.emplace_back(name);
      }
      lua_pop(L, 1);
    }
    return 0;
  });
  (void)err;  // a failure to count usage does not fail the hook
  return names;
}

}  // namespace

Result<std::unique_ptr<Hook>> NewLuaHook(const ActionHook& hook, const Action& action, const Config& config,
                                         std::shared_ptr<const Endpoint> endpoint, std::string_view server_address,
                                         std::shared_ptr<stats::Collector> collector) {
  static const Properties kNone;
  const Properties& properties = hook.properties ? *hook.properties : kNone;
  auto lua_hook = std::make_unique<LuaHook>();
  Value args{Map{}};
  if (auto it = properties.find("args"); it != properties.end()) {
    if (it->second.get_if<Map>() == nullptr) return Fail(errors::Wrap(ErrWrongValueType, "'args' should be a map"));
    args = it->second;
  }
  const EnvironmentVariableGetter getter(config.env.enabled, std::string(kLuaHookEnvPrefix));
  if (Error err = DescendArgs(args, getter)) return Fail(errors::Wrap(err, "error parsing args"));
  lua_hook->args = std::move(*args.get_if<Map>());

  auto script = GetRequiredProperty(properties, "script");
  if (script) {
    lua_hook->script = std::move(*script);
  } else if (!errors::Is(script.error(), ErrMissingKeyInProperties)) {
    return Fail(script.error());
  } else {
    auto path = GetRequiredProperty(properties, "script_path");
    if (!path) {
      if (errors::Is(path.error(), ErrMissingKeyInProperties)) {
        return Fail(errors::Wrap(ErrWrongValueType, "'script' or 'script_path' must be supplied"));
      }
      return Fail(path.error());
    }
    lua_hook->script_path = std::move(*path);
  }
  lua_hook->base = {hook.id, action.name, config, std::move(endpoint)};
  lua_hook->collector = std::move(collector);
  lua_hook->server_address = std::string(server_address);
  return std::unique_ptr<Hook>(std::move(lua_hook));
}

Error InjectHookContext(luart::State& state, const auth::model::User& user, const Map& args) {
  if (Error err = SetGlobal(state, "username", user.Username)) return err;
  return SetGlobal(state, "args", args);
}

Error ApplyRecord(luart::State& state, std::string_view action_name, std::string_view hook_id,
                  const graveler::HookRecord& record) {
  const graveler::Commit& commit = record.Commit;
  List parents;
  for (const auto& parent : commit.Parents.ids) parents.emplace_back(parent.String());
  Map metadata;
  for (const auto& [key, value] : commit.Metadata) metadata.emplace(key, value);
  // Commit times carry no zone here; they are shown in UTC.
  const Map commit_table{
      {"message", commit.Message},
      {"meta_range_id", commit.MetaRangeID.String()},
      {"creation_date", text::FormatRFC3339(std::chrono::time_point_cast<text::Duration>(commit.CreationDate))},
      {"version", static_cast<double>(commit.Version)},
      {"metadata", std::move(metadata)},
      {"parents", std::move(parents)},
  };
  const graveler::RepositoryRecord* repository = record.Repository;
  const Map action{
      {"action_name", std::string(action_name)},
      {"hook_id", std::string(hook_id)},
      {"run_id", record.RunID},
      {"pre_run_id", record.PreRunID},
      {"event_type", record.EventType.String()},
      {"commit_id", record.CommitID.String()},
      {"branch_id", record.BranchID.String()},
      {"source_ref", record.SourceRef.String()},
      {"tag_id", record.TagID.String()},
      {"merge_source", record.MergeSource.String()},
      {"repository_id", repository != nullptr ? repository->RepositoryID.String() : std::string()},
      {"storage_namespace", repository != nullptr && repository->Repository != nullptr
                                ? repository->Repository->StorageNamespace.String()
                                : std::string()},
      {"commit", commit_table},
  };
  return SetGlobal(state, "action", action);
}

Error LuaHook::Run(const Context& ctx, const graveler::HookRecord& record, std::string& out) {
  const std::shared_ptr<auth::model::User> user = auth::GetUser(ctx);
  if (!user) return auth::ErrUserNotFound;
  auto state = luart::State::New(ctx);
  if (!state) return state.error();
  LoggingBuffer writer(out, ctx);
  lua::SandboxOptions options;
  options.net_http_enabled = base.config.lua.net_http_enabled;
  options.server_address = server_address;
  options.sources = &lua::EmbeddedLuaSources();
  if (Error err = lua::OpenSafe(**state, options, writer)) return err;
  if (Error err = InjectHookContext(**state, *user, args)) return err;
  // The script's calls to the product API run in process, as this hook's user.
  if (Error err =
          lua::vexmor::OpenClient((**state).L(), ctx, user, base.endpoint ? *base.endpoint : httputil::Handler()))
    return err;
  // So does the Delta exporter module, which scripts load with require.
  if (Error err = lua::vexmor::catalogexport::deltaexport::Open((**state).L(), ctx, user,
                                                                base.endpoint ? *base.endpoint : httputil::Handler())) {
    return err;
  }
  if (Error err = ApplyRecord(**state, base.action_name, base.id, record)) return err;
  std::string fetched;
  if (!script_path.empty()) {
    auto text = FetchScript(*this, ctx, user, record);
    if (!text) return text.error();
    fetched = std::move(*text);
  }
  if (Error err = LuaRun(**state, script_path.empty() ? script : fetched, "lua")) return err;
  if (collector) {
    for (const auto& name : LoadedLibraryModules(**state))
      collector->CollectEvent({.Class = "lua_hooks", .Name = name});
  }
  return {};
}

}  // namespace vexmor::actions
