#pragma once
// Reading and writing single fields, MAP groups and LIST groups of Parquet rows (trees of named
// fields). A field that a row lacks leaves the target unchanged; a field of another type than the
// one read, a MAP entry whose value is null (unless read as a nullable map) and a LIST element that
// is null are errors.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/parquet/row.h"

namespace deltorn::internal::util::parquet {

using vexmor::Error;
using vexmor::Result;
using vexmor::parquet::Group;

// A field of another type than the one read, or a null inside a MAP or LIST group.
inline const Error ErrFieldType = vexmor::errors::New("parquet field of another type");

// The field's value when the row has it, else none.
Result<std::optional<std::string>> ReadString(const Group& row, std::string_view name);
Result<std::optional<int64_t>> ReadInt64(const Group& row, std::string_view name);
Result<std::optional<int32_t>> ReadInt32(const Group& row, std::string_view name);
Result<std::optional<bool>> ReadBool(const Group& row, std::string_view name);
// The LIST or MAP group's contents when the row has the field as a non-empty group, else none.
Result<std::optional<std::vector<std::string>>> ReadList(const Group& row, std::string_view name);
Result<std::optional<std::map<std::string, std::string>>> ReadMap(const Group& row, std::string_view name);
// A MAP group whose values may be null (partition values): a null value is none.
Result<std::optional<std::map<std::string, std::optional<std::string>>>> ReadNullableMap(const Group& row,
                                                                                         std::string_view name);
// The field as a group when the row has it (a group that is not a group fails).
Result<const Group*> ReadGroup(const Group& row, std::string_view name);

namespace detail {
template <typename T, typename Setter>
Error Apply(Result<std::optional<T>> r, Setter&& setter) {
  if (!r) return r.error();
  if (*r) setter(std::move(**r));
  return {};
}
}  // namespace detail

template <typename Setter>
Error UnmarshalString(const Group& row, std::string_view name, Setter&& setter) {
  return detail::Apply(ReadString(row, name), setter);
}
template <typename Setter>
Error UnmarshalInt64(const Group& row, std::string_view name, Setter&& setter) {
  return detail::Apply(ReadInt64(row, name), setter);
}
template <typename Setter>
Error UnmarshalInt32(const Group& row, std::string_view name, Setter&& setter) {
  return detail::Apply(ReadInt32(row, name), setter);
}
template <typename Setter>
Error UnmarshalBool(const Group& row, std::string_view name, Setter&& setter) {
  return detail::Apply(ReadBool(row, name), setter);
}
template <typename Setter>
Error UnmarshalList(const Group& row, std::string_view name, Setter&& setter) {
  return detail::Apply(ReadList(row, name), setter);
}
template <typename Setter>
Error UnmarshalMap(const Group& row, std::string_view name, Setter&& setter) {
  return detail::Apply(ReadMap(row, name), setter);
}

// Adds a MAP group when the map exists (an empty map gives a group without entries).
void MarshalMap(Group& row, std::string_view name, const std::optional<std::map<std::string, std::string>>& map);
// As MarshalMap; a value that is none is written as a null value.
void MarshalMap(Group& row, std::string_view name,
                const std::optional<std::map<std::string, std::optional<std::string>>>& map);
// Adds a LIST group when the list has elements.
void MarshalList(Group& row, std::string_view name, const std::optional<std::vector<std::string>>& list);
// Adds a LIST group of the elements, none included.
void MarshalListAlways(Group& row, std::string_view name, const std::vector<std::string>& list);

}  // namespace deltorn::internal::util::parquet
