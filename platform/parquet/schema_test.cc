/*
 * Checks that a schema keeps its meaning across the forms it can take: definition text, the tree
 * with its leaf columns, and the footer's flat element list. One test compares the parsed columns
 * with a table worked out by hand, then goes round through text and element list. Two others feed
 * in broken texts and broken lists and check the error that comes back. The last sends annotations
 * through footer encoding, decoding and the tree, and expects them unchanged.
 */
#include "platform/parquet/schema.h"

#include <gtest/gtest.h>

#include "platform/thrift/compact.h"

namespace vexmor::parquet {
namespace {

// Required, optional and repeated nodes are mixed down to four levels below the message, so a
// leaf's definition level often differs from its depth.
constexpr std::string_view kText = R"(
message SingleAction {
  optional group add {
    required binary path (STRING);
    optional group partitionValues (MAP) {
      repeated group key_value {
        required binary key (STRING);
        optional binary value (STRING);
      }
    }
    required int64 size;
  }
  optional group protocol {
    required int32 minReaderVersion;
    optional group readerFeatures (LIST) {
      repeated group list {
        optional binary element (STRING);
      }
    }
  }
  optional fixed_len_byte_array(16) id;
}
)";

TEST(SchemaTest, DefinitionTextGivesColumnsWithTheirLevels) {
  auto schema = ParseSchemaDefinition(kText);
  ASSERT_TRUE(schema) << schema.error().Message();
  struct Want {
    std::string path;
    int16_t def, rep;
  };
  // In the order of the leaves in the text. An optional or repeated node adds one to def, a
  // repeated one also adds one to rep, and a required one adds nothing. For key: add 1,
  // partitionValues 2, key_value 3, key itself 0, so def 3 and rep 1; the optional value reaches
  // 4.
  const Want want[] = {
      {"add.path", 1, 0}, {"add.partitionValues.key_value.key", 3, 1}, {"add.partitionValues.key_value.value", 4, 1},
      {"add.size", 1, 0}, {"protocol.minReaderVersion", 1, 0},         {"protocol.readerFeatures.list.element", 4, 1},
      {"id", 1, 0}};
  // Stops the test on a mismatch, since the loop below indexes Columns() by the table's size.
  ASSERT_EQ(schema->Columns().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(schema->Columns()[i].DottedPath(), want[i].path);
    EXPECT_EQ(schema->Columns()[i].max_def, want[i].def) << want[i].path;
    EXPECT_EQ(schema->Columns()[i].max_rep, want[i].rep) << want[i].path;
  }
  // The text and the footer's element list both give the same schema back.
  auto again = ParseSchemaDefinition(schema->ToText());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ToText(), schema->ToText());
  auto from_elements = Schema::FromElements(schema->Elements());
  ASSERT_TRUE(from_elements);
  EXPECT_EQ(from_elements->ToText(), schema->ToText());
}

TEST(SchemaTest, BadDefinitionsNameTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::string deep = "message m {\n";
  for (int i = 0; i < 40; ++i) deep += "optional group g {\n";
  const Case cases[] = {
      {"message m {\n required int33 x;\n}", "schema definition line 2: unknown type \"int33\""},
      {"message m { required int32 x }", "schema definition line 1: expected \";\", found \"}\""},
      {"message m { optional binary x (JSONB); }", "schema definition line 1: unsupported annotation \"JSONB\""},
      {"message m { required int32 x;", "schema definition line 1: unexpected end, expected \"}\""},
      {"message m { optional group g { } }", "schema definition: corrupt parquet file: group g has no fields"},
      {deep, "schema definition line 33: nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    auto r = ParseSchemaDefinition(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(SchemaTest, HostileElementListsAreRefused) {
  auto group = [](std::string name, int children, bool root = false) {
    SchemaElement e;
    e.name = std::move(name);
    e.num_children = children;
    if (!root) e.repetition = Repetition::kOptional;
    return e;
  };
  SchemaElement leaf;
  leaf.name = "x";
  leaf.type = PhysicalType::kInt32;
  leaf.repetition = Repetition::kRequired;

  // The child counts agree here, so depth alone is the reason to refuse: 1000 nested groups
  // against kMaxSchemaDepth of 32.
  std::vector<SchemaElement> deep = {group("m", 1, true)};
  for (int i = 0; i < 1000; ++i) deep.push_back(group("g", 1));
  deep.push_back(leaf);
  // The root claims a million children and a single element follows.
  std::vector<SchemaElement> too_many = {group("m", 1000000, true), leaf};
  // The root claims one child, so the second leaf belongs to no parent.
  std::vector<SchemaElement> extra = {group("m", 1, true), leaf, leaf};
  SchemaElement untyped = leaf;
  // Neither a leaf, as it has no type, nor a group with children.
  untyped.type.reset();
  for (const auto& elements : {deep, too_many, extra, std::vector<SchemaElement>{group("m", 1, true), untyped}}) {
    auto r = Schema::FromElements(elements);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrCorrupt)) << r.error().Message();
  }
}

TEST(SchemaTest, AnnotationsThisLibraryDoesNotInterpretAreKept) {
  // TIMESTAMP(isAdjustedToUTC = true, unit = MICROS), as the LogicalType union encodes it.
  thrift::CompactWriter w;
  // The structs open from the union to the timestamp, its unit and the empty MICROS member; the
  // four EndStruct calls close them in reverse.
  w.BeginStruct();
  w.Field(8, thrift::Type::kStruct);
  w.BeginStruct();
  w.FieldBool(1, true);
  w.Field(2, thrift::Type::kStruct);
  w.BeginStruct();
  w.Field(2, thrift::Type::kStruct);
  w.BeginStruct();
  w.EndStruct();
  w.EndStruct();
  w.EndStruct();
  w.EndStruct();
  FileMetaData meta;
  meta.schema.resize(3);
  meta.schema[0].name = "m";
  meta.schema[0].num_children = 2;
  meta.schema[0].repetition = Repetition::kRequired;
  for (auto* e : {&meta.schema[1], &meta.schema[2]}) {
    e->type = PhysicalType::kInt64;
    e->repetition = Repetition::kOptional;
  }
  meta.schema[1].name = "at";
  meta.schema[1].kept.converted_type = 10;  // TIMESTAMP_MICROS
  meta.schema[1].kept.field_id = 7;
  meta.schema[1].kept.logical_type = w.Data();
  meta.schema[2].name = "amount";
  meta.schema[2].kept.converted_type = 5;  // DECIMAL
  meta.schema[2].kept.scale = 2;
  meta.schema[2].kept.precision = 10;
  auto decoded = DecodeFileMetaData(EncodeFileMetaData(meta));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_EQ(decoded->schema.size(), 3u);
  EXPECT_EQ(decoded->schema[1].kept, meta.schema[1].kept);
  EXPECT_EQ(decoded->schema[2].kept, meta.schema[2].kept);
  // The code lives in kept alone; converted stays kNone for an annotation that is not interpreted.
  EXPECT_EQ(decoded->schema[1].converted, ConvertedType::kNone);
  // Through the schema tree and back, as a file read and written again.
  auto schema = Schema::FromElements(decoded->schema);
  ASSERT_TRUE(schema) << schema.error().Message();
  const auto elements = schema->Elements();
  EXPECT_EQ(elements[0].repetition, Repetition::kRequired);
  EXPECT_EQ(elements[1].kept, meta.schema[1].kept);
  EXPECT_EQ(elements[2].kept, meta.schema[2].kept);
}

}  // namespace
}  // namespace vexmor::parquet
