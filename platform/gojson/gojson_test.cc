#include "platform/gojson/gojson.h"

#include <gtest/gtest.h>

namespace vexmor::gojson {
namespace {

TEST(GoJSON, QuoteMatchesGoEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(GoJSON, WriterPlacesSeparators) {
  Writer w;
  w.BeginObject().Key("Enabled").Bool(true).Key("Mirrors").BeginArray();
  w.BeginObject().Key("ID").String("x").Key("N").Int(-3).EndObject();
  w.BeginObject().Key("C").OptionalInt(std::nullopt).EndObject();
  w.EndArray().EndObject();
  EXPECT_EQ(w.str(), R"({"Enabled":true,"Mirrors":[{"ID":"x","N":-3},{"C":null}]})");
}

}  // namespace
}  // namespace vexmor::gojson
