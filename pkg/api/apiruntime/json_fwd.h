#pragma once
// The JSON document type of the API records, without the weight of the full JSON header. Objects
// keep their keys in insertion order, so records are written in their declared field order.

#include <nlohmann/json_fwd.hpp>

namespace vexmor::api::apiruntime {
using Json = nlohmann::ordered_json;
}  // namespace vexmor::api::apiruntime
