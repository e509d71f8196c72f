#pragma once
// Layered configuration: values from environment variables beat values from one YAML file, which
// beat registered defaults. Keys are dotted paths ("logging.level"), matched without regard to
// case. Records are decoded strictly through a visitor (see decode.h).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/settings/value.h"

namespace vexmor::settings {

class Loader {
 public:
  // prefix "REPLICATION": the key "a.b_c" is read from the variable REPLICATION_A_B_C.
  explicit Loader(std::string env_prefix);

  // Makes a leaf key known, so an environment variable can supply it and the strict check accepts
  // it in the file. Map-valued leaves accept any content below them.
  void RegisterKey(std::string_view key);
  void SetDefault(std::string_view key, Value value);

  // Parses YAML text as the file layer. Errors for text that is not YAML or whose top level is
  // not a mapping.
  Error ReadYAML(std::string_view text);
  // Reads and parses a file as YAML, whatever its name.
  Error ReadFile(const std::string& path);

  // The value of a leaf key: the environment variable when set and non-empty, else the file's
  // value, else the default; empty when none.
  std::optional<Value> Get(std::string_view key) const;
  // Whether any key at or below this dotted prefix has a value.
  bool HasAnyUnder(std::string_view prefix) const;

  // The keys of the file that are neither registered leaves nor on the way to one, in file order.
  std::vector<std::string> UnknownFileKeys() const;

  const std::set<std::string>& Keys() const { return keys_; }

 private:
  std::optional<std::string> Env(const std::string& key) const;
  const Value* FileValue(const std::string& key) const;
  void CollectUnknown(const Value& node, const std::string& path, std::vector<std::string>& out) const;

  std::string env_prefix_;
  std::set<std::string> keys_;      // lower case
  std::set<std::string> sections_;  // every proper prefix of a key
  std::map<std::string, Value> defaults_;
  Value file_;
};

}  // namespace vexmor::settings
