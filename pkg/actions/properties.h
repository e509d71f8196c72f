#pragma once
// Hook kinds, the records of an action file, and the rules for reading a hook's properties.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actions/errors.h"
#include "pkg/actions/lua/util/value.h"

namespace vexmor::actions {

// A hook kind: "webhook", "airflow" or "lua".
using HookType = std::string;
inline constexpr std::string_view kHookTypeWebhook = "webhook";
inline constexpr std::string_view kHookTypeAirflow = "airflow";
inline constexpr std::string_view kHookTypeLua = "lua";

// A hook's properties as the action reader produced them: texts, booleans, numbers, lists and
// nested maps (themselves Properties).
using Properties = lua::util::Map;

struct ActionOn {
  std::vector<std::string> branches;
};

struct ActionHook {
  std::string id;
  HookType type;
  std::string description;
  std::string if_;
  // Absent (not merely empty) when the action file gave no properties.
  std::optional<Properties> properties;
};

struct Action {
  std::string name;
  std::string description;
  std::map<std::string, std::optional<ActionOn>> on;  // by event type
  std::vector<ActionHook> hooks;
};

// The hooks settings handed to every hook's constructor.
struct Config {
  bool enabled = false;
  struct {
    bool net_http_enabled = false;
  } lua;
  struct {
    bool enabled = false;
    std::string prefix;
  } env;
};

using ValidatePropertiesFunc = std::function<Error(const std::optional<Properties>&)>;

// A validator that checks presence only: each group is satisfied by any one of its keys.
ValidatePropertiesFunc RequireProperties(std::vector<std::vector<std::string>> groups);

// The property validator of each hook kind; fixed at build time.
const std::map<HookType, ValidatePropertiesFunc, std::less<>>& PropertyValidators();

// The text under key: absent wraps ErrMissingKeyInProperties, not a text wraps ErrWrongValueType,
// and an empty text counts as missing.
Result<std::string> GetRequiredProperty(const Properties& properties, std::string_view key);

}  // namespace vexmor::actions
