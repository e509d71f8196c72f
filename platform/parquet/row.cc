/*
 * Looks up fields of a group by a linear scan, and renders a value tree as text through a visitor
 * that calls DebugString again for nested values.
 */
#include "platform/parquet/row.h"

#include <fmt/format.h>

namespace vexmor::parquet {

const Value* FindField(const Group& group, std::string_view name) {
  for (const auto& f : group) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// The pointer leads into the vector, so adding fields to the group may invalidate it.
Value* FindField(Group& group, std::string_view name) {
  for (auto& f : group) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

namespace {

struct Visitor {
  std::string operator()(std::monostate) const { return "null"; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  // The bytes are not escaped, so binary values appear raw.
  std::string operator()(const std::string& s) const { return fmt::format("\"{}\"", s); }
  std::string operator()(const Group& g) const {
    std::vector<std::string> parts;
    for (const auto& f : g) parts.push_back(fmt::format("{}: {}", f.name, DebugString(f.value)));
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
  }
  std::string operator()(const List& l) const {
    std::vector<std::string> parts;
    for (const auto& v : l) parts.push_back(DebugString(v));
    return fmt::format("[{}]", fmt::join(parts, ", "));
  }
  // Takes the integer and floating-point alternatives; the others match a non-template overload
  // exactly, which wins.
  std::string operator()(auto n) const { return fmt::format("{}", n); }
};

}  // namespace

std::string DebugString(const Value& value) { return std::visit(Visitor{}, value.data); }

}  // namespace vexmor::parquet
