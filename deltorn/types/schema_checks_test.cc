/*
 * Runs the schema checks over small hand-built schemas and compares their error texts, answers and
 * name lists. The short builders make a nested type in one expression, so a table row reads as a
 * schema. A failed check is compared by text, and for the nesting and duplicate checks the error
 * must also be a DeltaStandaloneError.
 */
#include "deltorn/types/schema_checks.h"

#include <gtest/gtest.h>

#include "deltorn/errno/errno.h"

namespace deltorn::types {
namespace {

DataTypePtr P(const char* name) { return PrimitiveByName(name); }
DataTypePtr Array(DataTypePtr e, bool contains_null) {
  return std::make_shared<ArrayType>(std::move(e), contains_null);
}
DataTypePtr Map(DataTypePtr k, DataTypePtr v, bool value_null) {
  return std::make_shared<MapType>(std::move(k), std::move(v), value_null);
}
StructTypePtr Struct(std::vector<StructField> fields) { return std::make_shared<StructType>(std::move(fields)); }
// Fields are nullable unless told otherwise, and the empty last member leaves the metadata unset,
// which is why the expected JSON shows "metadata":null.
StructField F(std::string name, DataTypePtr t, bool nullable = true) {
  return {std::move(name), std::move(t), nullable, {}};
}

// Starts the walk at the schema with no parents above it, and gives "" for a pass so that passing
// and failing rows share one form.
std::string NestedCheck(const StructTypePtr& schema) {
  Error e = traverseColumns({}, schema);
  if (e) {
    EXPECT_NE(vexmor::errors::As<err::DeltaStandaloneError>(e), nullptr);
  }
  return e ? e.Message() : "";
}

TEST(NestedNotNullTest, ReportsTheFieldAndLevel) {
  auto not_null_x = Struct({F("x", P("long"), false)});
  // $nestType is literal text here, not a placeholder to fill; the JSON of the offending nested
  // type follows the line break.
  const std::string tail =
      " contains a NOT NULL constraint. Delta does not support NOT NULL constraints nested within "
      "arrays or maps. Parsed $nestType type:\n ";
  struct Case {
    StructTypePtr schema;
    std::string want;  // empty: passes
  } cases[] = {
      {Struct({F("tags", Array(P("string"), false))}), ""},  // an element of a primitive type matches
      {Struct({F("tags", Array(not_null_x, true))}),
       "The element type of the field tags" + tail +
           R"({"fields":[{"metadata":null,"name":"x","nullable":false,"type":"long"}],"type":"struct"})"},
      {Struct({F("tags", Array(Array(P("long"), false), true))}),
       "The element type of the field tags" + tail + R"({"containsNull":false,"elementType":"long","type":"array"})"},
      {Struct({F("m", Map(P("string"), Struct({F("v", P("long"), false)}), true))}), "The value type of the field m"},
      {Struct({F("m", Map(Struct({F("k", P("long"), false)}), P("string"), true))}), "The key type of the field m"},
      {Struct({F("m", Map(P("string"), P("long"), false))}), ""},  // neither side a struct: always fine
      // Deep inside the element struct of a: reported on a itself, the check of a sees it all.
      {Struct({F("a", Array(Struct({F("b", Array(not_null_x, true))}), true))}), "The element type of the field a"},
      {Struct({F("s.t", Struct({F("u", Array(Array(P("long"), false), true))}))}),
       "The element type of the field $s.t.u"},
  };
  for (const auto& c : cases) {
    const std::string got = NestedCheck(c.schema);
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // Only the start is compared, so a row may give the whole text or stop after the field name.
      // An empty want would match anything this way, hence the branch above.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    }
  }
}

TEST(WriteCompatibilityTest, Cases) {
  struct Case {
    const char* why;
    // Order matters: swapping the two in the "new column" row would give a dropped column and the
    // opposite answer.
    StructTypePtr existing, updated;
    bool want;
  } cases[] = {
      {"case differs", Struct({F("id", P("long")), F("Name", P("string"))}),
       Struct({F("id", P("long")), F("name", P("string"))}), false},
      {"new column", Struct({F("id", P("long"))}), Struct({F("id", P("long")), F("extra", P("string"))}), true},
      {"dropped column", Struct({F("id", P("long")), F("name", P("string"))}), Struct({F("id", P("long"))}), false},
      {"nullable to not null", Struct({F("id", P("long"))}), Struct({F("id", P("long"), false)}), false},
      {"not null to nullable", Struct({F("id", P("long"), false)}), Struct({F("id", P("long"))}), true},
      {"decimals of any size", Struct({F("d", std::make_shared<DecimalType>(10, 2))}),
       Struct({F("d", std::make_shared<DecimalType>(12, 4))}), true},
      {"integer to long", Struct({F("i", P("integer"))}), Struct({F("i", P("long"))}), false},
      {"array to struct", Struct({F("a", Array(P("long"), true))}), Struct({F("a", Struct({}))}), false},
      {"array may not lose nulls", Struct({F("a", Array(P("long"), true))}), Struct({F("a", Array(P("long"), false))}),
       false},
      {"map value may gain nulls", Struct({F("m", Map(P("string"), P("long"), false))}),
       Struct({F("m", Map(P("string"), P("long"), true))}), true},
      {"nested struct drops a member", Struct({F("s", Struct({F("x", P("long")), F("y", P("long"))}))}),
       Struct({F("s", Struct({F("x", P("long"))}))}), false},
  };
  for (const auto& c : cases) {
    auto got = isStructWriteCompatible(*c.existing, *c.updated);
    // Incompatible schemas are an answer of false, not an error. Name against name is one: the two
    // spellings lie in different schemas.
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(*got, c.want) << c.why;
  }
  // Both spellings inside one schema make the comparison itself fail.
  auto dup = isStructWriteCompatible(*Struct({F("a", P("long"))}), *Struct({F("a", P("long")), F("A", P("long"))}));
  EXPECT_EQ(dup.error().Message(), "Delta tables don't allow field names that only differ by case");
}

TEST(NestedNamesTest, ExplodeAndDuplicates) {
  auto schema = Struct({F("a", P("integer")),
                        F("b", Struct({F("c", P("integer")), F("d", Array(Struct({F("e", P("integer"))}), true))})),
                        F("f", Map(P("string"), Struct({F("g", P("integer"))}), true))});
  // A field comes before its members. Below arrays and maps only struct members are listed, with
  // the level in their path: b.d.element.e is there, b.d.element and f.key are not.
  EXPECT_EQ(ExplodeNestedFieldNames(*schema),
            (std::vector<std::string>{"a", "b", "b.c", "b.d", "b.d.element.e", "f", "f.value.g"}));

  // Two fields whose joined paths would both read a.b: the member b of a, and a top column with a
  // dot in its name. The back-quotes keep them apart, so the duplicate check passes.
  auto dotted = Struct({F("a", Struct({F("b", P("long"))})), F("a.b", P("long"))});
  EXPECT_EQ(ExplodeNestedFieldNames(*dotted), (std::vector<std::string>{"a", "a.b", "`a.b`"}));
  EXPECT_FALSE(CheckColumnNameDuplication(*dotted, "in the metadata update"));
  auto twins = Struct({F("s", Struct({F("B", P("long")), F("b", P("long"))}))});
  Error e = CheckColumnNameDuplication(*twins, "in the metadata update");
  EXPECT_EQ(e.Message(), "Found duplicated columns in the metadata update");
  EXPECT_NE(vexmor::errors::As<err::DeltaStandaloneError>(e), nullptr);
}

TEST(FieldNamesTest, ParquetCharacters) {
  parquetSchemaConverter c;
  // The text holds \\n and \\t as visible characters, while the break before the bar is a real
  // newline and four tabs.
  const std::string one =
      "Attribute name \"a b\" contains invalid character(s) among \" ,;{}()\\\\n\\\\t=\".\n\t\t\t\t |Please use alias "
      "to rename it.";
  EXPECT_EQ(c.checkFieldName("a b").Message(), one);
  EXPECT_FALSE(c.checkFieldName("ok_name"));
  for (const char* bad : {"a,b", "a;b", "a{", "}", "(", ")", "a\nb", "a\tb", "k=v"}) {
    EXPECT_TRUE(c.checkFieldName(bad)) << bad;
  }
  Error both = c.checkFieldNames({"a b", "c=d", "ok"});
  // The texts follow each other with nothing between, and the passing name adds none.
  EXPECT_EQ(both.Message(), one + c.checkFieldName("c=d").Message());
  EXPECT_FALSE(c.checkFieldNames({"ok"}));
}

}  // namespace
}  // namespace deltorn::types
