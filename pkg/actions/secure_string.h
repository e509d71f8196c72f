#pragma once
// Texts that may carry environment templates ({{ ENV.NAME }}), resolved when the hook is built and
// hidden in every log line and hook output once a template was involved.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/actions/errors.h"
#include "pkg/actions/lua/util/value.h"

namespace vexmor::actions {

class EnvGetter {
 public:
  virtual ~EnvGetter() = default;
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
};

// The process environment, as far as the hooks settings allow. A variable that may not be read
// (access disabled, or a name without the prefix) resolves to the empty text rather than failing.
struct EnvironmentVariableGetter final : EnvGetter {
  bool enabled = false;
  std::string prefix;

  EnvironmentVariableGetter(bool enabled_, std::string prefix_) : enabled(enabled_), prefix(std::move(prefix_)) {}
  std::optional<std::string> Lookup(std::string_view name) const override;
};

class SecureString {
 public:
  SecureString(std::string val, bool secret) : val_(std::move(val)), secret_(secret) {}

  // The value a hook sends to its peer.
  const std::string& val() const { return val_; }
  bool secret() const { return secret_; }
  // What logs and hook output may show: "*******" for a value that came from a template.
  std::string String() const { return secret_ ? "*******" : val_; }

 private:
  std::string val_;
  bool secret_;
};

// Resolves every template of text through getter. An unknown variable fails with
// "<name> not found" wrapping ErrMissingEnvVar.
Result<SecureString> NewSecureString(std::string_view text, const EnvGetter& getter);

// Resolves the templates of every text inside value (lists and maps at any depth); texts come back
// plain, so argument values reach scripts unmasked. Maps are changed in place.
Error DescendArgs(lua::util::Value& value, const EnvGetter& getter);

}  // namespace vexmor::actions
