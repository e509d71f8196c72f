#include "pkg/actions/lua/net/http/http.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/httpclient/client.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::net::http {
namespace {

struct Call {
  std::string url;
  std::optional<std::string> body;
  std::string method;
  httpclient::Header header;
};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The request table: url, body and method when they are strings, headers as name to a string or to
// a table of strings (each added under the outer name).
Result<Call> FromTable(lua_State* L) {
  auto table = util::PullTable(L, 1);
  if (!table) return Fail(table.error());
  const auto* fields = table->get_if<util::Map>();
  if (fields == nullptr) return Fail(errors::New("request table must be a key/value table, not an array"));
  auto text = [&](std::string_view key) -> const std::string* {
    const auto it = fields->find(key);
    return it == fields->end() ? nullptr : it->second.get_if<std::string>();
  };
  Call call;
  if (const auto* url = text("url")) call.url = *url;
  if (const auto* body = text("body")) call.body = *body;
  if (const auto* method = text("method")) call.method = *method;
  if (const auto it = fields->find("headers"); it != fields->end()) {
    const auto add_all = [&](const std::string& name, const auto& values) {
      for (const auto& v : values) {
        const util::Value& value = [&]() -> const util::Value& {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, util::Value>)
            return v;
          else
            return v.second;
        }();
        if (const auto* s = value.get_if<std::string>()) call.header.Add(name, *s);
      }
    };
    if (const auto* headers = it->second.get_if<util::Map>()) {
      for (const auto& [name, value] : *headers) {
        if (const auto* s = value.get_if<std::string>())
          call.header.Add(name, *s);
        else if (const auto* inner = value.get_if<util::Map>())
          add_all(name, *inner);
        else if (const auto* list = value.get_if<util::List>())
          add_all(name, *list);
      }
    }
  }
  return call;
}

// Status, body, headers (one value: a string; several: a list) and status text.
struct Answer {
  int status_code = 0;
  std::string body;
  std::map<std::string, std::vector<std::string>> headers;
  std::string status;
};

Result<Answer> Send(lua_State* L, Call call) {
  if (call.url.empty()) return Fail(errors::New("missing request url"));
  if (call.method.empty()) call.method = call.body ? "POST" : "GET";
  if (!IsToken(call.method)) return Fail(errors::Errorf("net/http: invalid method \"{}\"", call.method));
  auto url = httpclient::ParseURL(call.url);
  if (!url) return Fail(url.error());
  // One client for every script: connections are pooled per origin, and nothing (no cookie store)
  // carries over from one request to the next.
  static const std::shared_ptr<httpclient::Doer> client =
      httpclient::NewClient({.max_idle_conns_per_host = 2, .timeout = kRequestTimeout});
  luart::State& state = luart::State::Of(L);
  const auto* limit = static_cast<const std::chrono::milliseconds*>(state.Host(&kTimeoutHostKey));
  // Bounded by its own limit alone, not by the hook run's context.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), limit != nullptr ? *limit : kRequestTimeout);
  httpclient::Request req{.method = call.method,
                          .url = *std::move(url),
                          .header = std::move(call.header),
                          .body = call.body ? httpclient::BytesBody(*std::move(call.body)) : nullptr,
                          .ctx = ctx};
  auto rsp = client->Do(std::move(req));
  if (!rsp) {
    cancel();
    return Fail(rsp.error());
  }
  Answer answer{.status_code = (*rsp)->status_code, .body = {}, .headers = {}, .status = (*rsp)->status};
  // The body becomes a Lua string, copied into the state while this native copy is still alive:
  // a body larger than what the state may still allocate can never reach the script, and reading
  // it whole (a server may declare or stream any length) would only grow the process past the cap.
  // Such a body fails the call rather than arriving cut short.
  auto body = httpclient::ReadAllAndClose((*rsp)->body.get(), state.memory_headroom());
  cancel();
  if (!body) return Fail(body.error());
  answer.body = *std::move(body);
  for (const auto& [name, value] : (*rsp)->header.Entries()) answer.headers[name].push_back(value);
  return answer;
}

Result<int> Request(lua_State* L) {
  const int type = lua_type(L, 1);
  if (type != LUA_TSTRING && type != LUA_TTABLE) {
    return luaL_error(L, "first argument can be url or request table (invalid type: %d)", type);
  }
  Result<Answer> answer = [&]() -> Result<Answer> {
    if (type == LUA_TTABLE) {
      auto call = FromTable(L);
      if (!call) return Fail(call.error());
      return Send(L, *std::move(call));
    }
    Call call{.url = lua_tostring(L, 1), .body = std::nullopt, .method = {}, .header = {}};
    if (lua_isstring(L, 2)) call.body = std::string(lua_tostring(L, 2));
    return Send(L, std::move(call));
  }();
  if (!answer) return Fail(answer.error());
  Error err = luart::Protected(L, 0, 4, [&](lua_State* S) {
    lua_pushinteger(S, answer->status_code);
    lua_pushlstring(S, answer->body.data(), answer->body.size());
    lua_createtable(S, 0, static_cast<int>(answer->headers.size()));
    for (const auto& [name, values] : answer->headers) {
      if (values.size() == 1) {
        lua_pushlstring(S, values.front().data(), values.front().size());
      } else {
        util::detail::Push(S, values, 1);
      }
      lua_setfield(S, -2, name.c_str());
    }
    lua_pushlstring(S, answer->status.data(), answer->status.size());
    return 4;
  });
  if (err) return Fail(err);
  return 4;
}

int OpenHTTP(lua_State* L) {
  const luaL_Reg functions[] = {
      {"request", luart::Function<Request>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Error Open(lua_State* L) { return luart::OpenModule(L, "net/http", OpenHTTP); }

}  // namespace vexmor::actions::lua::net::http
