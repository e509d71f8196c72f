/*
 * Turns rows into JSON and runs hyparquet on a file, so that tests can compare what was written
 * with what another reader sees. ToJson walks a value and its schema node side by side, and in
 * logical form folds MAP and LIST groups into plain objects and arrays. ReadWithHyparquet runs a
 * node script and parses what it prints.
 */
#include "platform/parquet/testing.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

namespace vexmor::parquet::testing {
namespace {

using nlohmann::json;

const std::filesystem::path kRoot = VEXMOR_SOURCE_ROOT;

const Node* Child(const Node& node, std::string_view name) {
  for (const auto& c : node.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// A missing or non-list field gives a shared empty list, so callers can loop without a check.
const List& EntriesOf(const Group& g, std::string_view repeated) {
  static const List kNone;
  const Value* v = FindField(g, repeated);
  return v != nullptr && v->As<List>() != nullptr ? *v->As<List>() : kNone;
}

}  // namespace

json ToJson(const Value& v, const Node& node, bool logical) {
  if (const auto* g = v.As<Group>()) {
    if (logical && node.converted == ConvertedType::kMap) {
      json out = json::object();
      for (const auto& e : EntriesOf(*g, "key_value")) {
        const Value* value = FindField(*e.As<Group>(), "value");
        // An entry without a value field is left out, and a repeated key keeps its last value.
        if (value != nullptr) out[*FindField(*e.As<Group>(), "key")->As<std::string>()] = *value->As<std::string>();
      }
      return out;
    }
    if (logical && node.converted == ConvertedType::kList) {
      json out = json::array();
      for (const auto& e : EntriesOf(*g, "list")) {
        const Value* element = FindField(*e.As<Group>(), "element");
        // A missing element becomes a JSON null, which keeps the later elements at their
        // positions.
        out.push_back(element ? json(*element->As<std::string>()) : json());
      }
      return out;
    }
    json out = json::object();
    // The row's field names must exist in the schema, as Child's result is used directly.
    for (const auto& f : *g) out[f.name] = ToJson(f.value, *Child(node, f.name), logical);
    for (const auto& c : node.children) {
      if (logical && c.repetition == Repetition::kRepeated && !out.contains(c.name)) out[c.name] = json::array();
    }
    return out;
  }
  if (const auto* l = v.As<List>()) {
    json out = json::array();
    // The elements share the repeated field's own node, so node stays the same here.
    for (const auto& e : *l) out.push_back(ToJson(e, node, logical));
    return out;
  }
  if (const auto* s = v.As<std::string>()) return *s;
  if (const auto* b = v.As<bool>()) return *b;
  if (const auto* i = v.As<int32_t>()) return *i;
  if (const auto* i = v.As<int64_t>()) return *i;
  if (const auto* f = v.As<float>()) return *f;
  return *v.As<double>();
}

bool HyparquetInstalled() { return std::filesystem::exists(kRoot / "test/parquet/node_modules/hyparquet"); }

std::optional<json> ReadWithHyparquet(const std::string& path) {
  if (!HyparquetInstalled()) return std::nullopt;
  std::string cmd = "node " + (kRoot / "test/parquet/read_hyparquet.mjs").string() + " " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    // A JSON null rather than nullopt, which would tell the caller that hyparquet is not
    // installed.
    return json();
  }
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int rc = pclose(pipe);
  EXPECT_EQ(rc, 0) << cmd;
  // With exceptions turned off, bad output gives a discarded value, which the next line reports
  // with the text.
  auto parsed = json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

}  // namespace vexmor::parquet::testing
