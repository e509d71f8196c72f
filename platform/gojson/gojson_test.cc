/*
 * Pins the exact bytes of the JSON helpers with tables of inputs and expected text, since readers
 * may compare the output as bytes. The first tests cover strings, floats and separators on their
 * own; later ones go through nlohmann documents with Encode and Present, and the last one covers
 * Indent.
 */
#include "platform/gojson/gojson.h"

#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/gojson/document.h"

namespace vexmor::gojson {
namespace {

TEST(GoJSON, QuoteMatchesGoEncoder) {
  struct Case {
    std::string_view in;
    std::string want;
    bool escape_html = true;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", R"("<a&b>")", false},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},  // no short forms beyond \n, \r and \t
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character to JSON
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"bad\xff", R"("bad\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},        // truncated: one replacement per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
      {"\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
      {"\xe2\x80\xa8", R"("\u2028")", false},  // escaped whatever the HTML setting
  };
  for (const auto& c : cases) {
    // Each case runs through both output types, the string and the fmt buffer, so the two cannot
    // drift apart.
    EXPECT_EQ(Quote(c.in, {.escape_html = c.escape_html}), c.want) << testing::PrintToString(c.in);
    fmt::memory_buffer buf;
    AppendQuoted(buf, c.in, {.escape_html = c.escape_html});
    EXPECT_EQ(fmt::to_string(buf), c.want) << testing::PrintToString(c.in);
  }
}

// The table straddles both switches of notation: 1e20 and 1e-6 are still fixed, 1e21 and 1e-7 are
// not. Negative zero keeps its sign, and 1e-100 shows that only a leading zero is cut from the
// exponent.
TEST(GoJSON, FloatMatchesGoEncoder) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-0.5, "-0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},  // Go trims the exponent's leading zero
      {-1.5e-10, "-1.5e-10"},
      {1e-100, "1e-100"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

TEST(GoJSON, WriterPlacesSeparators) {
  Writer w;
  w.BeginObject().Key("Enabled").Bool(true).Key("Mirrors").BeginArray();
  // Closing this object marks a finished value, which is what puts the comma before the next array
  // element; the two keys after an opening brace get none.
  w.BeginObject().Key("ID").String("x").Key("N").Int(-3).EndObject();
  w.BeginObject().Key("C").OptionalInt(std::nullopt).EndObject();
  w.EndArray().EndObject();
  EXPECT_EQ(w.str(), R"({"Enabled":true,"Mirrors":[{"ID":"x","N":-3},{"C":null}]})");
}

TEST(GoJSON, EncodeWritesADocumentInItsKeyOrder) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys to a, m, z and
  // hide an order mistake.
  nlohmann::ordered_json j;
  j["z"] = "<\xff>";
  // The numbers reach three branches of Write: 1.0 is a float and prints as 1, -2 is signed, and
  // the largest uint64_t is unsigned and would not fit an int64_t.
  j["a"] = nlohmann::ordered_json::array({true, nullptr, 1.0, -2, std::numeric_limits<uint64_t>::max()});
  j["m"] = nlohmann::ordered_json::object({{"k", 1e-7}});
  EXPECT_EQ(Encode(j), R"({"z":"\u003c\ufffd\u003e","a":[true,null,1,-2,18446744073709551615],"m":{"k":1e-7}})");
  EXPECT_EQ(Encode(nlohmann::json::object()), "{}");
  EXPECT_EQ(Encode(nlohmann::json::array()), "[]");
}

TEST(GoJSON, PresentSkipsAbsentAndNullKeys) {
  nlohmann::json j = {{"a", 1}, {"n", nullptr}};
  // Present returns a pointer into the document, so the assignment further down changes j itself.
  ASSERT_NE(Present(j, "a"), nullptr);
  EXPECT_EQ(*Present(j, "a"), 1);
  EXPECT_EQ(Present(j, "n"), nullptr);
  EXPECT_EQ(Present(j, "A"), nullptr) << "keys match exactly";
  EXPECT_EQ(Present(j, "x"), nullptr);
  *Present(j, "a") = 2;  // a mutable document gives a mutable value
  EXPECT_EQ(j["a"], 2);
  // The const document makes Present return a pointer to const, and find on an array gives end()
  // rather than throwing.
  const nlohmann::json list = nlohmann::json::array({1});
  EXPECT_EQ(Present(list, "a"), nullptr) << "a document that is not an object has no keys";
}

TEST(Indent, LaysOutAsGoDoes) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {R"({"a":[1,2]})", "", "  ", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {R"({"a":[],"b":{}})", "", "\t", "{\n\t\"a\": [],\n\t\"b\": {}\n}"},
      // The prefix starts every line but the first; punctuation inside strings is left alone.
      {R"(["x,{:}\"]",{"k":null}])", ">", "-", "[\n>-\"x,{:}\\\"]\",\n>-{\n>--\"k\": null\n>-}\n>]"},
      {"3\n", "", "  ", "3\n"},
      {"[]\n", "p", "  ", "[]\n"},
  };
  // This overload has no limit. In the first case the array's members sit at level 2, so they get
  // four blanks, and its closing bracket returns to level 1 with two. A trailing newline in the
  // input is copied without any indent.
  for (const auto& [compact, prefix, indent, want] : cases) {
    EXPECT_EQ(Indent(compact, prefix, indent), want) << compact;
  }
}

}  // namespace
}  // namespace vexmor::gojson
