#pragma once
// Parquet row values as JSON and back, by their schema node. Private to the checkpoint rewrite.
//
// A struct is an object with one key per field (null when absent), a LIST group an array of its
// elements, a MAP group with string keys an object (other keys: an array of {"key","value"}), a
// repeated field outside LIST an array, binary that is not a string standard base64, and NaN and
// the infinities of floating-point columns the strings "NaN", "Infinity" and "-Infinity". Each
// form reads back to the value it was made from.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/errors/errors.h"
#include "platform/parquet/row.h"
#include "platform/parquet/schema.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

// One value of node's type; a null value gives "null".
void AppendValueJSON(std::string& out, const parquet::Node& node, const parquet::Value& value);
// A group's field as it stands in the group (null when absent): a repeated field as the array of
// its values.
void AppendFieldJSON(std::string& out, const parquet::Node& node, const parquet::Value* field);

// One value of node's type; JSON null gives the null value.
Result<parquet::Value> ValueFromJSON(const parquet::Node& node, const nlohmann::json& json);
// A group's field: for a repeated field the list of values (null when empty).
Result<parquet::Value> FieldFromJSON(const parquet::Node& node, const nlohmann::json& json);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
