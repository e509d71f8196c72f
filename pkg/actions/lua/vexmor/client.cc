#include "pkg/actions/lua/vexmor/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/handle.h"
#include "pkg/actions/lua/util/json_value.h"
#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "pkg/actions/lua/vexmor/inprocess.h"
#include "platform/gojson/document.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::vexmor {
namespace {

using nlohmann::json;
using util::CheckString;
using util::OptionalString;

constexpr char kClientMeta[] = "vexmor.api.client";

using Session = APISession;
using Call = APICall;
using Answer = APIAnswer;

// Status alone for an empty answer, else status and the decoded answer (or its text when raw).
Result<int> Push(lua_State* L, const Answer& answer, bool raw) {
  lua_pushinteger(L, answer.status);
  if (raw) {
    if (auto r = util::DeepPush(L, answer.body); !r) return r;
    return 2;
  }
  if (answer.body.empty()) return 1;
  const json doc = json::parse(answer.body, nullptr, false);
  if (doc.is_discarded()) return Fail(errors::New("vexmor: the answer is not valid JSON"));
  if (auto r = util::DeepPush(L, util::FromJSON(doc)); !r) return r;
  return 2;
}

std::string Encode(const json& body) {
  gojson::Writer w;
  gojson::Write(w, body);
  return w.Take();
}

Result<std::shared_ptr<Session>> SessionOf(lua_State* L) {
  return util::Handle<Session, kClientMeta>(L, "vexmor client");
}

// The optional arguments from first on, as query parameters named in order; "amount" is an
// integer, "user_metadata" a truth value, the rest strings. Stops at the first absent argument.
// Every argument is checked (which may raise) before anything is owned.
Query Optional(lua_State* L, int first, std::initializer_list<std::string_view> names) {
  int idx = first;
  for (const auto name : names) {
    if (lua_isnone(L, idx)) break;
    if (name == "amount")
      util::CheckInteger(L, idx);
    else if (name != "user_metadata")
      CheckString(L, idx);
    ++idx;
  }
  Query query;
  idx = first;
  for (const auto name : names) {
    if (lua_isnone(L, idx)) break;
    if (name == "amount") {
      query.emplace(name, std::to_string(util::WholeInteger(lua_tonumber(L, idx)).value_or(0)));  // checked above
    } else if (name == "user_metadata") {
      query.emplace(name, lua_toboolean(L, idx) != 0 ? "true" : "false");
    } else {
      size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      query.emplace(name, std::string(s, len));
    }
    ++idx;
  }
  return query;
}

Result<int> Run(lua_State* L, const Call& call, bool raw) {
  auto session = SessionOf(L);
  if (!session) return Fail(session.error());
  auto answer = SendInProcess(**session, call);
  if (!answer) return Fail(answer.error());
  return Push(L, *answer, raw);
}

Result<int> UpdateObjectUserMetadata(lua_State* L) {
  const auto repository = CheckString(L, 1), branch = CheckString(L, 2), path = CheckString(L, 3);
  luaL_checktype(L, 4, LUA_TTABLE);
  auto metadata = util::PullStringTable(L, 4);
  if (!metadata) return Fail(metadata.error());
  return Run(L,
             {"PUT",
              {repository, "branches", branch, "objects", "stat", "user_metadata"},
              {{"path", std::string(path)}},
              Encode(json{{"set", *metadata}})},
             false);
}

Result<int> CreateTag(lua_State* L) {
  const auto repository = CheckString(L, 1), ref = CheckString(L, 2), id = CheckString(L, 3);
  return Run(L, {"POST", {repository, "tags"}, {}, Encode(json{{"id", id}, {"ref", ref}})}, false);
}

Result<int> DiffRefs(lua_State* L) {
  const auto repository = CheckString(L, 1), left = CheckString(L, 2), right = CheckString(L, 3);
  Query query = Optional(L, 4, {"after", "prefix", "delimiter", "amount"});
  return Run(L, {"GET", {repository, "refs", left, "diff", right}, std::move(query), std::nullopt}, false);
}

Result<int> ListObjects(lua_State* L) {
  const auto repository = CheckString(L, 1), ref = CheckString(L, 2);
  Query query = Optional(L, 3, {"after", "prefix", "delimiter", "amount", "user_metadata"});
  return Run(L, {"GET", {repository, "refs", ref, "objects", "ls"}, std::move(query), std::nullopt}, false);
}

Result<int> GetObject(lua_State* L) {
  const auto repository = CheckString(L, 1), ref = CheckString(L, 2), path = CheckString(L, 3);
  return Run(L, {"GET", {repository, "refs", ref, "objects"}, {{"path", std::string(path)}}, std::nullopt}, true);
}

Result<int> StatObject(lua_State* L) {
  const auto repository = CheckString(L, 1), ref = CheckString(L, 2), path = CheckString(L, 3);
  Query query = Optional(L, 4, {"user_metadata"});
  query.emplace("path", std::string(path));
  return Run(L, {"GET", {repository, "refs", ref, "objects", "stat"}, std::move(query), std::nullopt}, true);
}

Result<int> DiffBranch(lua_State* L) {
  const auto repository = CheckString(L, 1), branch = CheckString(L, 2);
  Query query = Optional(L, 3, {"after", "amount", "prefix", "delimiter"});
  return Run(L, {"GET", {repository, "branches", branch, "diff"}, std::move(query), std::nullopt}, false);
}

}  // namespace

Error OpenClient(lua_State* L, const Context& ctx, std::shared_ptr<auth::model::User> user,
                 httputil::Handler endpoint) {
  const luaL_Reg functions[] = {
      {"update_object_user_metadata", luart::Function<UpdateObjectUserMetadata>},
      {"create_tag", luart::Function<CreateTag>},
      {"diff_refs", luart::Function<DiffRefs>},
      {"list_objects", luart::Function<ListObjects>},
      {"get_object", luart::Function<GetObject>},
      {"stat_object", luart::Function<StatObject>},
      {"diff_branch", luart::Function<DiffBranch>},
      {nullptr, nullptr},
  };
  auto session = std::make_shared<Session>(Session{ctx, std::move(user), std::move(endpoint)});
  return util::OpenClientModule<Session, kClientMeta>(L, "vexmor", session, functions);
}

}  // namespace vexmor::actions::lua::vexmor
