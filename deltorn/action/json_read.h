#pragma once
// Reading records from a decoded log line, the way the log's writers expect: keys a record does
// not have are ignored, a key matches its field exactly or else without regard to case, a missing
// key or null leaves the field absent or zero, and a value of the wrong JSON kind is an error.
// Private to deltorn/action.

#include <functional>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deltorn/action/action.h"

namespace deltorn::action::detail {

// Keeps the members in document order, so that of two keys naming one field the later wins.
using Doc = nlohmann::ordered_json;

struct Field {
  std::string_view key;
  std::function<Error(const Doc&)> read;
};

// Reads obj's members into fields. null leaves every field as it is.
Error ReadRecord(const Doc& obj, std::initializer_list<Field> fields);

Error Read(const Doc& j, std::string& out);
Error Read(const Doc& j, bool& out);
Error Read(const Doc& j, int64_t& out);
Error Read(const Doc& j, int32_t& out);
Error Read(const Doc& j, StringMap& out);
Error Read(const Doc& j, PartitionMap& out);
Error Read(const Doc& j, std::vector<std::string>& out);
Error Read(const Doc& j, JsonMap& out);
Error Read(const Doc& j, DeletionVector& out);
Error Read(const Doc& j, Format& out);
Error Read(const Doc& j, JobInfo& out);
Error Read(const Doc& j, NotebookInfo& out);
Error Read(const Doc& j, SetTransaction& out);
Error Read(const Doc& j, AddFile& out);
Error Read(const Doc& j, RemoveFile& out);
Error Read(const Doc& j, Metadata& out);
Error Read(const Doc& j, Protocol& out);
Error Read(const Doc& j, AddCDCFile& out);
Error Read(const Doc& j, CommitInfo& out);
Error Read(const Doc& j, DomainMetadata& out);

template <typename T>
Error Read(const Doc& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto e = Read(j, v)) return e;
  out = std::move(v);
  return {};
}

template <typename T>
Field F(std::string_view key, T& out) {
  return {key, [&out](const Doc& j) { return Read(j, out); }};
}

}  // namespace deltorn::action::detail
