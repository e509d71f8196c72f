/*
 * Moves named fields between Parquet rows and C++ values in both directions. Each read looks the
 * field up and has three outcomes: absent or null gives none (a null pointer for groups), the
 * expected type gives the value, and another type gives an error caused by ErrFieldType. LIST and
 * MAP reads descend from the outer group to its repeated child and read every entry with
 * ReadString, so nested failures have the same form. The Marshal functions build that nesting from
 * the inside out and append the finished field to the row without looking for one of the same
 * name, so each field should be written once per row.
 */
#include "deltorn/internal/util/parquet/parquet.h"

#include <type_traits>

#include <fmt/format.h>

namespace deltorn::internal::util::parquet {
namespace {

using vexmor::Fail;
using vexmor::parquet::FindField;
using vexmor::parquet::List;
using vexmor::parquet::Value;

Error TypeError(std::string_view name, std::string_view want) {
  return vexmor::errors::WithCauses(fmt::format("field {} is not {}", name, want), {ErrFieldType});
}

// The null test comes before the type check so that a null field counts as absent instead of being
// reported as a wrong type.
template <typename T>
Result<std::optional<T>> ReadAs(const Group& row, std::string_view name, std::string_view want) {
  const Value* v = FindField(row, name);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  const T* t = v->As<T>();
  if (t == nullptr) return Fail(TypeError(name, want));
  return *t;
}

// The repeated group's entries inside a MAP or LIST group: none when the field is absent, null or
// an empty group.
Result<const List*> Entries(const Group& row, std::string_view name, std::string_view repeated) {
  // The list is borrowed through row, so row must stay alive and unchanged while the caller walks
  // the entries.
  auto g = ReadGroup(row, name);
  if (!g) return Fail(g.error());
  if (*g == nullptr || (*g)->empty()) return nullptr;
  const Value* entries = FindField(**g, repeated);
  // A group that has fields but lacks the repeated child also reads as none, not as an error.
  if (entries == nullptr) return nullptr;
  const List* list = entries->As<List>();
  if (list == nullptr) return Fail(TypeError(name, fmt::format("a group of repeated {}", repeated)));
  return list;
}

Value Bytes(std::string s) { return Value{std::move(s)}; }

}  // namespace

Result<std::optional<std::string>> ReadString(const Group& row, std::string_view name) {
  return ReadAs<std::string>(row, name, "a byte array");
}
Result<std::optional<int64_t>> ReadInt64(const Group& row, std::string_view name) {
  return ReadAs<int64_t>(row, name, "a 64-bit integer");
}
Result<std::optional<int32_t>> ReadInt32(const Group& row, std::string_view name) {
  return ReadAs<int32_t>(row, name, "a 32-bit integer");
}
Result<std::optional<bool>> ReadBool(const Group& row, std::string_view name) {
  return ReadAs<bool>(row, name, "a boolean");
}

// Success can still carry a null pointer, so callers test the Result first and the pointer second,
// as Entries does.
Result<const Group*> ReadGroup(const Group& row, std::string_view name) {
  const Value* v = FindField(row, name);
  if (v == nullptr || v->IsNull()) return nullptr;
  const Group* g = v->As<Group>();
  if (g == nullptr) return Fail(TypeError(name, "a group"));
  return g;
}

Result<std::optional<std::vector<std::string>>> ReadList(const Group& row, std::string_view name) {
  auto entries = Entries(row, name, "list");
  if (!entries) return Fail(entries.error());
  // None and an empty list stay distinct: a missing or empty group returns none here, while a
  // repeated child with no entries skips the loop and returns an empty vector.
  if (*entries == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& e : **entries) {
    const Group* g = e.As<Group>();
    if (g == nullptr) return Fail(TypeError(name, "a LIST group"));
    auto element = ReadString(*g, "element");
    if (!element) return Fail(element.error());
    // An entry without an "element" field is refused just like one whose element is null, since
    // ReadString gives none for both.
    if (!*element) return Fail(TypeError(name, "a list without null elements"));
    out.push_back(std::move(**element));
  }
  return out;
}

namespace {

// The entries of a MAP group; a null key is refused, a null value only when !nullable.
template <typename V>
Result<std::optional<std::map<std::string, V>>> ReadMapOf(const Group& row, std::string_view name, bool nullable) {
  auto entries = Entries(row, name, "key_value");
  if (!entries) return Fail(entries.error());
  if (*entries == nullptr) return std::nullopt;
  std::map<std::string, V> out;
  for (const Value& e : **entries) {
    const Group* g = e.As<Group>();
    if (g == nullptr) return Fail(TypeError(name, "a MAP group"));
    auto key = ReadString(*g, "key");
    if (!key) return Fail(key.error());
    auto value = ReadString(*g, "value");
    if (!value) return Fail(value.error());
    // A missing "key" or "value" field counts as null here, because ReadString does not tell the
    // two apart.
    if (!*key || (!nullable && !*value)) return Fail(TypeError(name, "a map without null keys or values"));
    // Plain string values are unwrapped, which relies on ReadMap passing nullable as false so that
    // the check above has already refused none. The nullable form stores the optional itself,
    // keeping a null value as an entry.
    if constexpr (std::is_same_v<V, std::string>) {
      // Assignment through the index operator means that for a repeated key the last entry wins.
      out[std::move(**key)] = std::move(**value);
    } else {
      out[std::move(**key)] = std::move(*value);
    }
  }
  return out;
}

template <typename V>
void MarshalMapOf(Group& row, std::string_view name, const std::optional<std::map<std::string, V>>& map) {
  // A map that is none adds no field, while an empty one adds a group without "key_value". ReadMap
  // returns none for either, so the difference does not survive a round trip.
  if (!map) return;
  Group group;
  if (!map->empty()) {
    List entries;
    // The map iterates in ascending key order, so equal maps give the same sequence of entries.
    for (const auto& [k, v] : *map) {
      Group entry{{"key", Bytes(k)}};
      if constexpr (std::is_same_v<V, std::string>) {
        entry.push_back({"value", Bytes(v)});
      } else if (v) {
        entry.push_back({"value", Bytes(*v)});
      }
      entries.push_back(Value{std::move(entry)});
    }
    group.push_back({"key_value", Value{std::move(entries)}});
  }
  row.push_back({std::string(name), Value{std::move(group)}});
}

}  // namespace

Result<std::optional<std::map<std::string, std::string>>> ReadMap(const Group& row, std::string_view name) {
  return ReadMapOf<std::string>(row, name, false);
}

Result<std::optional<std::map<std::string, std::optional<std::string>>>> ReadNullableMap(const Group& row,
                                                                                         std::string_view name) {
  return ReadMapOf<std::optional<std::string>>(row, name, true);
}

void MarshalMap(Group& row, std::string_view name, const std::optional<std::map<std::string, std::string>>& map) {
  MarshalMapOf(row, name, map);
}

void MarshalMap(Group& row, std::string_view name,
                const std::optional<std::map<std::string, std::optional<std::string>>>& map) {
  MarshalMapOf(row, name, map);
}

void MarshalList(Group& row, std::string_view name, const std::optional<std::vector<std::string>>& list) {
  // None and an empty list both leave the row untouched; callers that need the field present even
  // when empty use MarshalListAlways.
  if (list && !list->empty()) MarshalListAlways(row, name, *list);
}

void MarshalListAlways(Group& row, std::string_view name, const std::vector<std::string>& list) {
  Group group;
  if (!list.empty()) {
    List elements;
    // Every element gets a group of its own: for {"a", "b"} the "list" child holds two groups,
    // each with a single "element" field.
    for (const auto& s : list) elements.push_back(Value{Group{{"element", Bytes(s)}}});
    group.push_back({"list", Value{std::move(elements)}});
  }
  row.push_back({std::string(name), Value{std::move(group)}});
}

}  // namespace deltorn::internal::util::parquet
