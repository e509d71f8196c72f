/*
 * Decides whether a hook's properties are complete enough to build the hook, and reads single text
 * properties out of them. PropertyValidators maps each hook kind to a closure made by
 * RequireProperties, which looks at key presence alone; GetRequiredProperty is stricter and also
 * checks type and emptiness.
 */
#include "pkg/actions/properties.h"

#include <fmt/format.h>

namespace vexmor::actions {

ValidatePropertiesFunc RequireProperties(std::vector<std::vector<std::string>> groups) {
  // The closure owns groups, so it stays usable after the call that made it.
  return [groups = std::move(groups)](const std::optional<Properties>& properties) -> Error {
    if (!properties) return errors::Wrap(ErrInvalidAction, "missing hook properties");
    for (const auto& group : groups) {
      bool present = false;
      // With the group {"script", "script_path"}, a lone "script_path" is enough. A group without
      // keys could never be satisfied.
      for (const auto& key : group) present = present || properties->contains(key);
      if (!present) {
        return errors::Wrap(ErrInvalidAction,
                            fmt::format("'{}' must be supplied in properties", fmt::join(group, "' or '")));
      }
    }
    return {};
  };
}

const std::map<HookType, ValidatePropertiesFunc, std::less<>>& PropertyValidators() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  // std::less<> allows lookups by string_view.
  static const std::map<HookType, ValidatePropertiesFunc, std::less<>> validators = {
      {HookType(kHookTypeWebhook), RequireProperties({{"url"}})},
      {HookType(kHookTypeAirflow), RequireProperties({{"url"}, {"dag_id"}, {"username"}, {"password"}})},
      {HookType(kHookTypeLua), RequireProperties({{"script", "script_path"}})},
  };
  return validators;
}

Result<std::string> GetRequiredProperty(const Properties& properties, std::string_view key) {
  auto it = properties.find(key);
  if (it == properties.end()) return Fail(errors::Wrap(ErrMissingKeyInProperties, fmt::format("key {}", key)));
  const auto* text = it->second.get_if<std::string>();
  if (text == nullptr) {
    return Fail(errors::Wrap(ErrWrongValueType, fmt::format("value of {} is not of type string", key)));
  }
  if (text->empty()) return Fail(errors::Wrap(ErrMissingKeyInProperties, fmt::format("value of {} is empty", key)));
  return *text;
}

}  // namespace vexmor::actions
