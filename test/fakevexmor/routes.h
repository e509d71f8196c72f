#pragma once
// The pieces the fake server's routes share: the decoded request target, JSON answers, and the
// readers of request bodies and parameters, as the real server reads them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/fakevexmor/state.h"

namespace vexmor::test::fakevexmor::routes {

using nlohmann::json;

struct Target {
  std::vector<std::string> segments;  // below "/api/v1", each decoded twice
  std::map<std::string, std::vector<std::string>> query;

  const std::string* Param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() || it->second.empty() ? nullptr : &it->second.front();
  }
};

Answer Message(int status, std::string_view message);
Answer JSON(int status, const json& j);
Answer NoContent();
int64_t NowSeconds();
std::optional<Target> ParseTarget(std::string_view target);
std::optional<bool> BoolParam(const Target& t, const std::string& name);
// Amount as the real server bounds it; nullopt when it is not a number.
std::optional<int64_t> AmountParam(const Target& t);
json PaginationJSON(bool has_more, int64_t max_per_page, const std::string& next_offset, size_t results);
json CommitJSON(const CommitData& c);
// The body as a JSON object; an error answer when it is not one.
std::optional<json> ParseObject(const std::string& body, Answer& error);
bool GetText(const json& j, const char* key, std::string& out, bool required);
bool GetInt(const json& j, const char* key, int64_t& out);
bool GetStringMap(const json& j, const char* key, std::map<std::string, std::string>& out);

// The object, staging, diff, commit, merge and garbage-collection routes below
// "/repositories/<repo>/"; nullopt when the target is none of them.
std::optional<Answer> RouteObjects(FakeVexmor::State& s, const RecordedRequest& req, const Target& t, Repo& repo);

}  // namespace vexmor::test::fakevexmor::routes
