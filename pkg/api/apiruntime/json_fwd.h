#pragma once
// The JSON document type of the API records, without the weight of the full JSON header. Objects
// keep their keys in insertion order, so records are written in their declared field order.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vexmor::api::apiruntime {
using Json = nlohmann::ordered_json;

// Any JSON value, the member of an object of free keys, kept as its compact JSON text so that the
// records' headers need no JSON library. The caller's values travel unchanged: a number keeps its
// digits instead of passing through a double.
struct AnyJSON {
  std::string text = "null";

  bool operator==(const AnyJSON&) const = default;
};
}  // namespace vexmor::api::apiruntime
