#pragma once
// A file's schema as a tree, its leaf columns with their maximum definition and repetition levels,
// the flat element list of the footer, and the schema-definition text that writers are given:
//
//   message SingleAction {
//     optional group add {
//       required binary path (STRING);
//       optional group partitionValues (MAP) {
//         repeated group key_value { required binary key (STRING); optional binary value (STRING); }
//       }
//     }
//   }

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/parquet/format.h"

namespace vexmor::parquet {

// Deeper schemas are refused: no real file nests this far, and it bounds the recursion.
inline constexpr int kMaxSchemaDepth = 32;

struct Node {
  std::string name;
  Repetition repetition = Repetition::kRequired;
  std::optional<PhysicalType> type;  // set for leaves only
  int32_t type_length = 0;           // fixed_len_byte_array only
  ConvertedType converted = ConvertedType::kNone;
  KeptAnnotations kept{};  // carried from the file read to the file written, not interpreted
  std::vector<Node> children;

  bool IsLeaf() const { return type.has_value(); }
};

struct Column {
  std::vector<const Node*> path;  // from the root's child down to the leaf
  int16_t max_def = 0;
  int16_t max_rep = 0;
  const Node& Leaf() const { return *path.back(); }
  std::vector<std::string> PathNames() const;
  std::string DottedPath() const;
};

// Immutable once built; moves keep the columns' node pointers valid.
class Schema {
 public:
  Schema(Schema&&) = default;
  Schema& operator=(Schema&&) = default;

  // The root is the message: its name, its fields as children.
  static Result<Schema> FromRoot(Node root);
  static Result<Schema> FromElements(const std::vector<SchemaElement>& elements);

  const Node& Root() const { return *root_; }
  const std::vector<Column>& Columns() const { return columns_; }
  std::vector<SchemaElement> Elements() const;
  // The schema-definition text of this schema.
  std::string ToText() const;

 private:
  explicit Schema(std::unique_ptr<Node> root) : root_(std::move(root)) {}

  std::unique_ptr<Node> root_;
  std::vector<Column> columns_;
};

// Parses a schema-definition text; errors name the line and what was expected.
Result<Schema> ParseSchemaDefinition(std::string_view text);

}  // namespace vexmor::parquet
