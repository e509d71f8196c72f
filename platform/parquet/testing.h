#pragma once
// Test helpers shared by the Parquet tests and the tests of its users: rows as JSON in the forms
// that the npm cross-check libraries report, and hyparquet run on a file.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/parquet/row.h"
#include "platform/parquet/schema.h"

namespace vexmor::parquet::testing {

// Raw: groups as objects, repeated fields as arrays (parquetjs's form). Logical: MAP groups as
// objects of key to value, LIST groups as arrays of elements, repeated fields without values as
// empty arrays (hyparquet's form). node is the value's schema node (the root for a row).
nlohmann::json ToJson(const Value& value, const Node& node, bool logical);

// The rows of the file as hyparquet reads them (test/parquet/read_hyparquet.mjs), or none when
// hyparquet is not installed; a failing run is a test failure.
std::optional<nlohmann::json> ReadWithHyparquet(const std::string& path);
bool HyparquetInstalled();

}  // namespace vexmor::parquet::testing
