#pragma once
// The records of the Glue operations the system sends (TableInput, CreateDatabase's request) and
// reads (GetTable's answer), as shapes: member names and kinds. A caller's JSON is decoded against
// a shape the way a typed decoder fills a record (member names matched without regard to case,
// unknown members ignored, kinds checked, times as RFC 3339 text) into the wire form, where times
// are epoch seconds; an answer is turned back into record form (times as RFC 3339 text, members
// the shape does not know left out). The includer brings nlohmann/json.hpp.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/errors/errors.h"

namespace vexmor::glue {

struct Shape;
struct Member {
  std::string_view name;
  const Shape* shape;
};
struct Shape {
  enum class Kind { kString, kBool, kInteger, kTime, kStruct, kList, kStringMap };
  Kind kind;
  std::string_view type;           // Go-style type name, for error texts
  std::vector<Member> members;     // kStruct
  const Shape* element = nullptr;  // kList
};

const Shape& TableInputShape();
const Shape& GetTableOutputShape();
const Shape& CreateDatabaseInputShape();

// in decoded against shape into the wire form. Fails like a typed decoder:
// "json: cannot unmarshal <kind> into Go struct field TableInput.StorageDescriptor.Location of type string".
Result<nlohmann::json> DecodeRecord(const nlohmann::json& in, const Shape& shape);

// An answer's JSON in record form.
nlohmann::json RecordForm(const nlohmann::json& wire, const Shape& shape);

}  // namespace vexmor::glue
