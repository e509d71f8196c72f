/*
 * Checks the raw JSON helpers from the outside: text goes in through the decode functions, and the
 * tests compare the encoded result, the error's kind and its exact message. Most cases sit in
 * tables whose input is streamed into the assertions, so a failure names its row.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/raw_json.h"

#include <gtest/gtest.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::raw_json_test {
namespace {

// In the first row the outer keys come out sorted while the nested "z" stays before "y": member
// values are compacted, not reordered.
TEST(RawJSONTest, ObjectsAreEncodedSortedCompactAndEscaped) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({ "b" : 1.50 , "a":[ 1, {"z" :null, "y": true} ] })", R"({"a":[1,{"z":null,"y":true}],"b":1.50})"},
      // The last of a repeated key wins.
      {R"({"k":1,"k":2})", R"({"k":2})"},
      // Escapes in strings of values and keys; other escapes are kept as written.
      {"{\"<k>\":\"a<b>&c \xe2\x80\xa8 \xe2\x80\xa9 \\u00e9 \\/ \\n\"}",
       R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c \u2028 \u2029 \u00e9 \/ \n"})"},
      // Big numbers keep their digits.
      {R"({"n":123456789012345678901234567890, "e":1E+400})", R"({"e":1E+400,"n":123456789012345678901234567890})"},
      {"null", "{}"},
      {" {} ", "{}"},
  };
  for (const auto& c : cases) {
    auto obj = decodeRawObject(c.in);
    ASSERT_TRUE(obj) << c.in << ": " << obj.error().Message();
    EXPECT_EQ(obj->Encode(), c.want) << c.in;
  }
}

// Each row fixes both the cause and the wording, so a changed message fails here even when the
// kind of error is still right.
TEST(RawJSONTest, DecodingErrorsAreSyntaxOrTypeErrors) {
  const struct {
    const char* in;
    const Error* base;
    const char* message;
  } cases[] = {
      {"[1]", &ErrJSONType, "json: cannot unmarshal array into a value of type object"},
      {"\"s\"", &ErrJSONType, "json: cannot unmarshal string into a value of type object"},
      {R"({"a":1} x)", &ErrJSONSyntax, "invalid character 'x' after top-level value"},
      {R"({"a":01})", &ErrJSONSyntax, "invalid character '1' after object key:value pair"},
      {R"({"a":tru})", &ErrJSONSyntax, "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":"x)", &ErrJSONSyntax, "unexpected end of JSON input"},
      {"{\"a\":\"\x01\"}", &ErrJSONSyntax, "invalid character '\\x01' in string literal"},
      {R"({"a":"\q"})", &ErrJSONSyntax, "invalid character 'q' in string escape code"},
      {R"({a:1})", &ErrJSONSyntax, "invalid character 'a' looking for beginning of object key string"},
      {"", &ErrJSONSyntax, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto obj = decodeRawObject(c.in);
    ASSERT_FALSE(obj) << c.in;
    // Is looks for the sentinel among the causes; the error's own text differs from it.
    EXPECT_TRUE(errors::Is(obj.error(), *c.base)) << c.in;
    EXPECT_EQ(obj.error().Message(), c.message) << c.in;
  }
  // The brackets balance, so depth is the only thing to refuse: the array at depth 1001 is past
  // the limit of 1000.
  std::string deep(2000, '[');
  EXPECT_TRUE(errors::Is(compactRaw(deep + std::string(2000, ']')).error(), ErrJSONSyntax));
}

TEST(RawJSONTest, StringsAndArrays) {
  EXPECT_EQ(*decodeRawString(R"("a\u00e9\ud83d\ude00\ud800x<")"), "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx<");
  EXPECT_EQ(*decodeRawString("null"), "");
  EXPECT_TRUE(errors::Is(decodeRawString("12").error(), ErrJSONType));
  EXPECT_EQ(encodeRawString("a\"<\xff"), R"("a\"\u003c\ufffd")");

  auto arr = decodeRawArray(R"([ {"b":1, "a":2}, "x<" ])");
  // Two layers are checked: the Result holds a value, and the optional inside it is not the
  // nullopt that stands for null.
  ASSERT_TRUE(arr && *arr);
  EXPECT_EQ(**arr, (std::vector<std::string>{R"({"b":1,"a":2})", R"("x\u003c")"}));
  EXPECT_FALSE(*decodeRawArray("null"));
  EXPECT_TRUE(errors::Is(decodeRawArray("{}").error(), ErrJSONType));
}

TEST(RawJSONTest, FirstTopLevelKey) {
  const struct {
    const char* in;
    std::optional<std::string> key;
    const Error* err;
  } cases[] = {
      {R"( {"add":{}, "x":1})", "add", nullptr},
      {R"({"a\u0062":1})", "ab", nullptr},
      {"{}", std::nullopt, nullptr},
      {"{", std::nullopt, nullptr},
      // Only the first key is read: what follows it does not matter here.
      {R"({"k" garbage)", "k", nullptr},
      {"[1]", std::nullopt, &ErrJSONLineNotObject},
      {"\"add\"", std::nullopt, &ErrJSONLineNotObject},
      {"{1:2}", std::nullopt, &ErrJSONKeyNotString},
      {"x", std::nullopt, &ErrJSONSyntax},
      {"", std::nullopt, &ErrJSONSyntax},
  };
  for (const auto& c : cases) {
    auto got = firstTopLevelKey(c.in);
    // Rows with an expected error skip the key comparison, since a failed result has no key to
    // read.
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.in << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    // Compares optionals, so "{}" must give no key at all; an empty key would not match nullopt.
    EXPECT_EQ(*got, c.key) << c.in;
  }
}

TEST(RawJSONTest, KeysAreFoundExactlyFirstThenWithoutCase) {
  auto obj = *decodeRawObject(R"({"Path":"a","path":"b","PATHX":1})");
  // "Path" sorts before "path", so this would give "a" if the exact key were not tried first.
  EXPECT_EQ(*obj.FindFold("path"), R"("b")");
  EXPECT_EQ(*obj.KeyFold("pathx"), "PATHX");
  EXPECT_EQ(obj.FindFold("nope"), nullptr);
  // An Error that tests false means success, so this asserts that Set worked.
  ASSERT_FALSE(obj.Set("PATHX", "[ 1 , 2 ]"));
  obj.Erase("Path");
  // "PATHX" keeps its place and holds the new array compacted; only the exact key "Path" was
  // erased.
  EXPECT_EQ(obj.Encode(), R"({"PATHX":[1,2],"path":"b"})");
  EXPECT_TRUE(obj.Set("x", "{"));
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::raw_json_test
