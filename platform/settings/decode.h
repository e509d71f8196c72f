#pragma once
// Strict decoding of layered settings into records. A record lists its keys once, in a visitor:
//
//   template <typename V> void Visit(V& v) {
//     v("listen_address", ListenAddress);    // a leaf
//     v.Section("logging", Logging);          // a nested record, always present
//     v.Optional("local", Local);             // std::optional<Record>: absent until a key has a value
//     v.Squash(Credentials);                  // a record whose keys sit at this level
//   }
//
// The same list drives key registration (so every key can come from the environment) and the
// decode, so the two never disagree.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/settings/loader.h"

namespace vexmor::settings {

// The error value of a text for a map that holds an item without "=".
inline const Error ErrInvalidKeyValuePair = errors::New("invalid key-value pair");

// Conversions of one value to a leaf type. Types of other packages add an overload of
// DecodeValue in their own namespace, found by argument-dependent lookup.
Error DecodeValue(const Value& v, std::string& out);
Error DecodeValue(const Value& v, std::optional<std::string>& out);
Error DecodeValue(const Value& v, int64_t& out);
Error DecodeValue(const Value& v, int32_t& out);
Error DecodeValue(const Value& v, bool& out);
Error DecodeValue(const Value& v, double& out);
// A text is parsed as a duration ("1m30s"). A bare number is refused, but for 0: it would count
// nanoseconds, which nobody writing "5" means.
Error DecodeValue(const Value& v, std::chrono::nanoseconds& out);
// One value gives a list of that one value; a text is not split.
Error DecodeValue(const Value& v, std::vector<std::string>& out);
// A map, or a text of key=value items separated by "," (keys and values trimmed; a later key
// replaces an earlier one; an item without "=" fails with ErrInvalidKeyValuePair).
Error DecodeValue(const Value& v, std::map<std::string, std::string>& out);
// Any value, kept as it is (maps whose contents are free).
Error DecodeValue(const Value& v, Value& out);

// Splits "a=b, c = d" into a map; exposed for the environment-variable form of map keys.
Result<std::map<std::string, std::string>> DecodeStringToMap(std::string_view text);

// What the record visitors share: the dotted key path as they walk nested records. Join names a
// field below the current record, Nested visits a sub-record one level down; a section is such a
// sub-record and a squashed record lies at the current level.
template <typename Visitor>
class KeyPath {
 public:
  template <typename R>
  void Section(std::string_view name, R& record) {
    Nested(name, record);
  }
  template <typename R>
  void Squash(R& record) {
    record.Visit(static_cast<Visitor&>(*this));
  }

 protected:
  std::string Join(std::string_view name) const {
    return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
  }
  template <typename R>
  void Nested(std::string_view name, R& record) {
    std::string saved = path_;
    path_ = Join(name);
    record.Visit(static_cast<Visitor&>(*this));
    path_ = saved;
  }

 private:
  std::string path_;
};

// Collects the dotted leaf keys of a record.
class KeyCollector : public KeyPath<KeyCollector> {
 public:
  template <typename T>
  void operator()(std::string_view name, T&) {
    keys.push_back(Join(name));
  }
  template <typename R>
  void Optional(std::string_view name, std::optional<R>&) {
    R record{};
    Nested(name, record);
  }

  std::vector<std::string> keys;
};

// Fills a record from a loader; errors are gathered, one per key, and reported together.
class Decoder : public KeyPath<Decoder> {
 public:
  explicit Decoder(const Loader& loader) : loader_(loader) {}

  template <typename T>
  void operator()(std::string_view name, T& field) {
    std::string key = Join(name);
    auto value = loader_.Get(key);
    if (!value) return;
    if (Error err = DecodeValue(*value, field)) errors_.push_back(errors::Wrapf(err, "'{}'", key));
  }
  template <typename R>
  void Optional(std::string_view name, std::optional<R>& record) {
    if (!loader_.HasAnyUnder(Join(name))) return;
    record.emplace();
    Nested(name, *record);
  }

  // The gathered errors joined, or the empty error.
  Error Err() const;

 private:
  const Loader& loader_;
  std::vector<Error> errors_;
};

// Registers every leaf key of R with the loader, then decodes strictly: a key in the file that R
// does not have is an error, as is a value that does not convert.
template <typename R>
Error DecodeStrict(const Loader& loader, R& record) {
  if (auto unknown = loader.UnknownFileKeys(); !unknown.empty()) {
    std::string list;
    for (const auto& k : unknown) list += (list.empty() ? "" : ", ") + k;
    return errors::Errorf("has invalid keys: {}", list);
  }
  Decoder decoder(loader);
  record.Visit(decoder);
  return decoder.Err();
}

template <typename R>
void RegisterKeys(Loader& loader) {
  KeyCollector collector;
  R record{};
  record.Visit(collector);
  for (const auto& key : collector.keys) loader.RegisterKey(key);
}

}  // namespace vexmor::settings
