#pragma once
// Compiled JSON schemas, kept apart so that only the validator's translation unit sees valijson.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors/errors.h"

namespace vexmor::openapi {

class CompiledSchema;

// Compiles a JSON Schema (draft 4 keywords, references already resolved).
Result<std::shared_ptr<const CompiledSchema>> CompileSchema(const nlohmann::json& schema);
// The reasons value does not match, one text per failure; empty when it matches.
std::vector<std::string> SchemaErrors(const CompiledSchema& schema, const nlohmann::json& value);

}  // namespace vexmor::openapi
