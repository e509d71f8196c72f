/*
 * Reads schema texts with FromJSON, checks the parsed types or the exact refusal, and writes them
 * back with ToJSON. Round trips can compare text with text because the writer sorts member names
 * and so gives a schema one form. The last test leaves JSON aside and covers lookup and adding on
 * StructType.
 */
#include <gtest/gtest.h>

#include "deltorn/errno/errno.h"
#include "deltorn/types/data_type.h"

namespace deltorn::types {
namespace {

// A refused text is recorded as a failure and gives nullptr, so tests that look inside the result
// assert it first.
DataTypePtr Parse(const std::string& text) {
  auto t = FromJSON(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << t.error().Message();
  return t.value_or(nullptr);
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

TEST(SchemaJson, TypeNames) {
  struct Case {
    std::string name;
    Kind kind;
  };
  // The JSON names for kByte and kShort are tinyint and smallint; byte and short themselves are
  // refused below.
  const Case cases[] = {{"integer", Kind::kInteger}, {"long", Kind::kLong},           {"tinyint", Kind::kByte},
                        {"smallint", Kind::kShort},  {"timestamp", Kind::kTimestamp}, {"binary", Kind::kBinary},
                        {"null", Kind::kNull},       {"decimal", Kind::kDecimal}};
  for (const auto& c : cases) {
    auto t = Parse(Quoted(c.name));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind(), c.kind) << c.name;
    // A bare decimal comes back with its precision 10 and scale 0 spelled out.
    EXPECT_EQ(ToJSON(t).value(), c.kind == Kind::kDecimal ? "\"decimal(10,0)\"" : Quoted(c.name));
  }
  // decimal(12) lacks a scale, 99999999999 does not fit an int, and Long shows that case counts.
  for (std::string_view bad : {"byte", "short", "int", "decimal(12)", "decimal(99999999999,1)", "Long"}) {
    auto r = FromJSON(Quoted(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("fail to convert {} to a DataType: ", bad));
    EXPECT_NE(vexmor::errors::As<err::IllegalArgError>(r.error()), nullptr);
  }
}

TEST(SchemaJson, DecimalForms) {
  struct Case {
    std::string name;
    int precision;
    int scale;
  };
  // Blanks may surround the numbers, the scale may be negative, and text around the form is
  // ignored: in the last row decimal(x) does not match, so 7 and 2 come from the second.
  const Case cases[] = {{"decimal", 10, 0},       {"decimal(12,4)", 12, 4}, {"decimal( 12 , 4 )", 12, 4},
                        {"decimal(5,-2)", 5, -2}, {"x_decimal(3,1)", 3, 1}, {"decimal(x) decimal(7,2)", 7, 2}};
  for (const auto& c : cases) {
    auto t = Parse(Quoted(c.name));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->kind(), Kind::kDecimal) << c.name;
    const auto& d = static_cast<const DecimalType&>(*t);
    EXPECT_EQ(d.Precision, c.precision) << c.name;
    EXPECT_EQ(d.Scale, c.scale) << c.name;
  }
  auto back = Parse(ToJSON(std::make_shared<DecimalType>(12, 4)).value());
  EXPECT_EQ(ToJSON(back).value(), "\"decimal(12,4)\"");
}

TEST(SchemaJson, StructsRoundTripInAlphabeticalMemberOrder) {
  const std::string text =
      R"({"fields":[{"metadata":{},"name":"id","nullable":true,"type":"long"},)"
      R"({"metadata":null,"name":"tags","nullable":false,"type":{"containsNull":true,"elementType":"string","type":"array"}},)"
      R"({"metadata":{"comment":"a\u003cb"},"name":"m","nullable":true,"type":{"keyType":"string","type":"map",)"
      R"("valueContainsNull":false,"valueType":{"fields":[],"type":"struct"}}}],"type":"struct"})";
  auto t = Parse(text);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ToJSON(t).value(), text);
  const auto& s = static_cast<const StructType&>(*t);
  // Sorting applies to the members of an object; the list of fields keeps its order.
  EXPECT_EQ(s.FieldNames(), (std::vector<std::string>{"id", "tags", "m"}));
  EXPECT_FALSE(s.Get("tags")->Metadata.has_value());

  // The missing metadata is written as null, so the output gains a member.
  auto no_metadata = Parse(R"({"type":"struct","fields":[{"name":"a","type":"date","nullable":true}]})");
  EXPECT_EQ(ToJSON(no_metadata).value(),
            R"({"fields":[{"metadata":null,"name":"a","nullable":true,"type":"date"}],"type":"struct"})");
}

TEST(SchemaJson, FieldMetadataLists) {
  auto t = Parse(R"({"type":"struct","fields":[{"name":"a","type":"string","nullable":true,)"
                 R"("metadata":{"a":[1,2],"b":[],"c":["x"],"d":[{"e":true,"n":3}],"s":5}}]})");
  ASSERT_NE(t, nullptr);
  const auto field = static_cast<const StructType&>(*t).Get("a").value();
  const auto& m = *field.Metadata;
  // Numbers are held as doubles even when written as integers, also in objects inside a list.
  EXPECT_TRUE(m["a"][0].is_number_float());
  EXPECT_EQ(m["b"], nlohmann::json::array());
  EXPECT_EQ(m["c"][0], "x");
  EXPECT_EQ(m["d"][0]["e"], true);
  EXPECT_TRUE(m["d"][0]["n"].is_number_float());
  // Whole doubles are written without a fraction, so 1 does not become 1.0.
  EXPECT_EQ(ToJSON(t).value(),
            R"({"fields":[{"metadata":{"a":[1,2],"b":[],"c":["x"],"d":[{"e":true,"n":3}],"s":5},"name":"a",)"
            R"("nullable":true,"type":"string"}],"type":"struct"})");
}

TEST(SchemaJson, MalformedSchemasAreRefused) {
  // Doubled braces print as one, and the single pair takes body, whose own braces are not read as
  // format text.
  auto field = [](std::string_view body) { return fmt::format(R"({{"type":"struct","fields":[{}]}})", body); };
  struct Case {
    std::string text;
    std::string error;  // exact text, or empty when only refusal matters
  };
  const Case cases[] = {
      {R"({"type":"udt"})", "unsupported type udt: "},
      {"5", "unsupported type 5: "},
      {"{}", "unsupported type <nil>: "},
      {"[]", "unsupported type []: "},
      {field(R"({"name":"a","type":"string","nullable":true,"metadata":{"f":[[1]]}})"), "unsupported type [1]: "},
      {field(R"({"name":"a","type":"string","nullable":true,"metadata":{"g":[null]}})"), "unsupported type <nil>: "},
      {field(R"({"name":"a","type":"string","nullable":true,"metadata":{"g":[1,"x"]}})"), ""},
      {field(R"({"name":"a","type":"string","nullable":true,"metadata":[]})"), ""},
      {field(R"({"name":"a","type":"string"})"), ""},
      {field(R"({"name":1,"type":"string","nullable":true})"), ""},
      {field(R"("a")"), ""},
      {R"({"type":"struct","fields":{}})", ""},
      {R"({"type":"array","elementType":"long"})", ""},
      {R"({"type":"map","keyType":"long","valueType":"long","valueContainsNull":"no"})", ""},
      {R"({"type":"array","containsNull":true,"elementType":"int"})", "fail to convert int to a DataType: "},
      {"not json", ""},
      {std::string(200000, '[') + std::string(200000, ']'), ""},
      {std::string(5000, '{'), ""},
  };
  for (const auto& c : cases) {
    auto r = FromJSON(c.text);
    // The nesting rows run to 400000 characters, so a failure prints only the first 100.
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 100);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

TEST(SchemaJson, ToJsonRefusesAMissingType) {
  auto r = ToJSON(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "can not marshal <nil> to json");
}

TEST(StructType, LookupsAndAdding) {
  // Each add returns a new struct, so the calls chain on a const object.
  auto s = std::make_shared<const StructType>()
               ->Add2("a", PrimitiveByName("long"))
               ->Add3("b", PrimitiveByName("string"), false);
  EXPECT_EQ(s->Length(), 2u);
  auto missing = s->Get("A");
  ASSERT_FALSE(missing.has_value()) << "lookups are case-sensitive";
  EXPECT_EQ(missing.error().Message(), "Field A does not exist.: illegal argument");
  EXPECT_TRUE(vexmor::errors::Is(missing.error(), err::ErrIllegalArgument));

  // The second a is appended, not swapped in, so the length grows while Get finds the later one.
  auto again = s->Add2("a", PrimitiveByName("date"));
  EXPECT_EQ(again->Length(), 3u);
  EXPECT_EQ(again->Get("a")->DataType->Name(), "date") << "the new field hides the old one";
  EXPECT_EQ(s->Get("a")->DataType->Name(), "long") << "the original is unchanged";
  // Add2 makes a nullable field; Add3 takes the flag as an argument.
  EXPECT_TRUE(again->Get("a")->Nullable);
  EXPECT_FALSE(again->Get("b")->Nullable);
}

}  // namespace
}  // namespace deltorn::types
