/*
 * Gives Lua scripts two functions over one in-process client. Open stores the client in a shared
 * Module and registers a loader, and each require has the loader build a library table over that
 * same Module. An export reads its arguments, then takes the named tables one by one: descriptor,
 * export base, copy through the script's write function, result entry. A change query reads the
 * table paths, collects the directories changed between two refs and matches the two. Errors
 * travel as Error values until the function wrapper hands them to Lua.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/module.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/util/handle.h"
#include "pkg/actions/lua/util/json_value.h"
#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/changed_tables.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/descriptor.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/export.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/lua_bridge.h"
#include "pkg/logging/logging.h"
#include "platform/luart/protect.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

namespace logging = ::vexmor::logging;
using util::List;
using util::Map;
using util::Value;

// The same tag is used where the handle is made, in Open and Loader, and where it is looked up, in
// ModuleOf, so all three must agree.
constexpr char kModuleMeta[] = "vexmor.catalogexport.delta_exporter_v2";
// Argument positions of export_delta_log. The functions are fetched from these slots at every
// call, so the slots must stay untouched while an export runs.
constexpr int kWriteFnIdx = 3;
constexpr int kTransformerIdx = 6;

// What both functions keep for the life of the state.
struct Module {
  Context ctx;
  vexmorClient client;
};

Result<std::shared_ptr<Module>> ModuleOf(lua_State* L) {
  return util::Handle<Module, kModuleMeta>(L, "delta exporter");
}

// Argument idx as text by the interpreter's rules; raises the standard argument error, so it is
// read before the body owns anything.
std::string_view CheckText(lua_State* L, int idx) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, idx, &len);
  // The view points into the Lua string itself and holds only while that argument stays on the
  // stack.
  return {s, len};
}

std::string TextField(const Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  // A value of another type counts as absent: commit_id = 7 gives "" and is then refused as
  // missing.
  const auto* s = it->second.get_if<std::string>();
  return s != nullptr ? *s : std::string();
}

// "[a b c]", as a list prints.
std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

struct exportArgs {
  std::string repository;
  std::string commit_id;
  std::string storage_namespace;
  std::string ref;
  std::string descriptors_dir;
  pathTransformer transformer;
  std::shared_ptr<luaCallFailure> failure;  // shared by the transformer and every writer
};

// Exports the table of one descriptor and returns its entry for the result. Errors from the export
// are wrapped, not replaced, so the caller can still recognise the kinds that merely skip a table.
Result<Map> exportSingleTable(const Context& ctx, const vexmorClient& client, lua_State* L, const exportArgs& args,
                              std::string_view name) {
  auto descriptor = readTableDescriptor(client, args.repository, args.commit_id, args.descriptors_dir, name);
  if (!descriptor) return Fail(descriptor.error());
  if (descriptor->Path.empty() || descriptor->Name.empty()) {
    return Fail(Wrapw(ErrInvalidTableDescriptor, "{} missing path or name", name));
  }
  auto base = exportBasePath(args.storage_namespace, args.commit_id, args.ref, descriptor->Schema, descriptor->Name);
  if (!base) return Fail(base.error());
  auto location = parseStorageURI(*base);
  if (!location) return Fail(errors::Wrapf(location.error(), "parse export base {}", text::Quote(*base)));
  // A writer is made for each table because bucket and key prefix come from that table's own base;
  // the failure record is the one of the whole call.
  luaExportWriter writer(L, kWriteFnIdx, std::move(location->bucket), std::move(location->key_prefix), args.failure);
  logging::Logger log = logging::FromContext(ctx).WithFields({{"component", "delta_exporter"},
                                                              {"table", descriptor->Name},
                                                              {"table_path", descriptor->Path},
                                                              {"export_base", *base},
                                                              {"namespace", args.storage_namespace}});
  log.Info("export start");
  auto result = Export(ctx, args.repository, args.commit_id, descriptor->Path, args.transformer, client, writer, *base);
  if (!result) return Fail(errors::Wrapf(result.error(), "export {}", descriptor->Name));
  // Unknown features do not stop the export. By now the files are stored, and the script's output
  // gets a warning.
  if (!result->UnknownFeatures.empty()) {
    if (Error err = luaPrint(L, fmt::format("delta_exporter_v2: table {} declares delta features not known to this "
                                            "exporter {}; exported as-is, which may be incomplete",
                                            descriptor->Name, ListText(result->UnknownFeatures)))) {
      return Fail(err);
    }
    log = log.WithField("unknown_features", ListText(result->UnknownFeatures));
  }
  log.Info("export complete");
  Value metadata;
  if (!result->Metadata.empty()) {
    // With the last argument false the parser gives a discarded value on bad input instead of
    // throwing, so the failure can be returned as an Error.
    const nlohmann::json doc = nlohmann::json::parse(result->Metadata, nullptr, false);
    if (doc.is_discarded()) return Fail(errors::New("parse metadata: invalid JSON"));
    metadata = util::FromJSON(doc);
  }
  // This call can fail too. It then yields "" and sets the shared failure, which the caller looks
  // at before it uses the returned entry.
  std::string path = args.transformer ? args.transformer(*base) : *base;
  return Map{{"path", std::move(path)}, {"metadata", std::move(metadata)}};
}

Result<int> ExportDeltaLog(lua_State* L) {
  // Read first, so a wrong argument 5 is reported before anything wrong with the action table or
  // the write function.
  const std::string_view descriptors_dir = CheckText(L, 5);
  auto module = ModuleOf(L);
  if (!module) return Fail(module.error());
  const Context& ctx = (*module)->ctx;

  auto pulled = util::PullTable(L, 1);
  if (!pulled) return Fail(errors::Errorf("pull action table: {}", pulled.error().Message()));
  const Map* action = pulled->get_if<Map>();
  if (action == nullptr) return Fail(errors::New("action must be a table"));
  exportArgs args;
  args.repository = TextField(*action, "repository_id");
  args.commit_id = TextField(*action, "commit_id");
  args.storage_namespace = TextField(*action, "storage_namespace");
  // Everything up to the loop below is checked without a request to the repository, so a malformed
  // action costs no reads and writes no files.
  if (args.repository.empty() || args.commit_id.empty() || args.storage_namespace.empty()) {
    return Fail(errors::New("action missing repository_id, commit_id, or storage_namespace"));
  }
  auto names = pullStringSlice(L, 2);
  if (!names) return Fail(names.error());
  if (!lua_isfunction(L, kWriteFnIdx)) return Fail(errors::New("write_object (arg 3) must be a function"));
  if (!lua_isnoneornil(L, 4)) {
    if (Error err = luaPrint(L,
                             "delta_exporter_v2: delta_client argument (4) is ignored; the built-in in-process "
                             "client is used instead")) {
      return Fail(err);
    }
  }
  args.descriptors_dir = std::string(descriptors_dir);
  // One record for the whole call, made before the transformer that captures it and later given to
  // each writer.
  args.failure = std::make_shared<luaCallFailure>();
  args.transformer = pullPathTransformer(L, kTransformerIdx, args.failure);
  // A tag wins over a branch, and an empty tag_id counts as none. The chosen name becomes part of
  // the export base.
  args.ref = TextField(*action, "tag_id");
  if (args.ref.empty()) args.ref = TextField(*action, "branch_id");
  if (args.ref.empty()) return Fail(errors::New("action missing tag_id or branch_id"));

  logging::FromContext(ctx)
      .WithFields({{"component", "delta_exporter"},
                   {"repo", args.repository},
                   {"commit_id", args.commit_id},
                   {"storage_ns", args.storage_namespace},
                   {"table_def_count", names->size()},
                   {"descriptors_path", args.descriptors_dir}})
      .Info("export_delta_log invoked");
  Map results;
  for (const auto& name : *names) {
    auto table = exportSingleTable(ctx, (*module)->client, L, args, name);
    // A script function that failed ends the call with its own error, whatever became of the table.
    if (args.failure->err) return Fail(args.failure->err);
    if (table) {
      // Entries are keyed by the name the script asked for, not the descriptor's own. A name given
      // twice is exported twice and the later entry stays.
      results.insert_or_assign(name, std::move(*table));
      continue;
    }
    const Error& err = table.error();
    // These two kinds leave a table out and go on with the next. Any other error ends the call,
    // although files of earlier tables are already stored by then.
    if (errors::Is(err, ErrUnsupportedCheckpointFormat) || errors::Is(err, ErrUnsupportedTableFeature)) {
      if (Error printed = luaPrint(L, fmt::format("skipping {}: {}", name, err.Message()))) return Fail(printed);
      continue;
    }
    return Fail(err);
  }
  return util::DeepPush(L, results);
}

Result<int> ChangedTableDefs(lua_State* L) {
  const std::string_view descriptors_dir = CheckText(L, 2);
  const std::string_view repository = CheckText(L, 3);
  const std::string_view ref = CheckText(L, 4);
  const std::string_view compare_ref = CheckText(L, 5);
  auto module = ModuleOf(L);
  if (!module) return Fail(module.error());
  auto names = pullStringSlice(L, 1);
  if (!names) return Fail(names.error());
  const logging::Fields fields{{"component", "delta_exporter"},
                               {"repo", std::string(repository)},
                               {"ref", std::string(ref)},
                               {"compare_ref", std::string(compare_ref)},
                               {"table_count", names->size()}};
  logging::FromContext((*module)->ctx).WithFields(fields).Info("changed_table_defs invoked");
  const vexmorClient& client = (*module)->client;
  // Descriptors are read at ref, not at compare_ref, so the paths are those the tables have on
  // that side of the comparison.
  auto paths = fetchTablePaths(client, repository, ref, descriptors_dir, *names);
  if (!paths) return Fail(paths.error());
  auto changed = collectChangedDirs(client, repository, ref, compare_ref);
  if (!changed) return Fail(changed.error());
  std::vector<std::string> matched = matchTablesToDirs(*names, *paths, changed->dirs);
  logging::FromContext((*module)->ctx)
      .WithFields(fields)
      .WithFields({{"diff_results", changed->entries},
                   {"changed_dirs", changed->dirs.size()},
                   {"table_paths_known", paths->size()},
                   {"changed_tables", matched.size()}})
      .Info("changed_table_defs complete");
  return util::DeepPush(L, matched);
}

// The preload entry: a new library table over the module's client at every require.
Result<int> Loader(lua_State* L) {
  auto module = ModuleOf(L);
  if (!module) return Fail(module.error());
  const luaL_Reg functions[] = {
      {"export_delta_log", luart::Function<ExportDeltaLog>},
      {"changed_table_defs", luart::Function<ChangedTableDefs>},
      {nullptr, nullptr},
  };
  // The new table is left on top of the stack, and the 1 returned hands it to require.
  if (Error err = util::PushClientTable<Module, kModuleMeta>(L, *module, functions)) return Fail(err);
  return 1;
}

}  // namespace

Error Open(lua_State* L, const Context& ctx, std::shared_ptr<auth::model::User> user, httputil::Handler server) {
  auto module = std::make_shared<Module>(Module{ctx, vexmorClient(ctx, std::move(user), std::move(server))});
  // The loader is first put in a client table, so that it carries the module handle ModuleOf looks
  // for; its function alone is then moved to the preload table.
  const luaL_Reg loader[] = {{"loader", luart::Function<Loader>}, {nullptr, nullptr}};
  if (Error err = util::PushClientTable<Module, kModuleMeta>(L, module, loader)) return err;
  return luart::Protected(L, 1, 0, [](lua_State* S) {
    // Creates the preload table if the state has none yet.
    luaL_getsubtable(S, LUA_REGISTRYINDEX, "_PRELOAD");
    lua_getfield(S, 1, "loader");
    // The loader is on top and the preload table just below it, hence -2; setting the field pops
    // the loader.
    lua_setfield(S, -2, kModuleName);
    lua_pop(S, 1);
    return 0;
  });
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
