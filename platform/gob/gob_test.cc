/*
 * Checks the gob decoder and encoder against streams taken from Go, hand-built broken streams and
 * values sent on a round trip. The hex text becomes raw bytes before the tests run, and the
 * fixture tests decode into map[interface{}]interface{} with a registry that SetUp fills afresh
 * for each of them. Results are compared through Value equality, which covers type names and entry
 * order as well as data, so an expected value must say whether it came out of an interface.
 */
#include "platform/gob/gob.h"

#include <gtest/gtest.h>

namespace vexmor::gob {
namespace {

// Turns pairs of hex digits into bytes: "0e ff" gives 0x0e and 0xff. Spaces may stand between
// pairs but not inside one. The index moves by one for a space and by two for a pair, so the loop
// header has no step.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The registered name, which differs from the "Claims" of the type's own wire description.
// kGoNested holds both: this one as 0b and eleven bytes, the other as 06 and six bytes.
constexpr const char* kClaimsName = "main.Claims";

struct GobFixture : ::testing::Test {
  // Register returns an Error that tests true on failure. These names are not among the basics a
  // new Registry knows, so without them the interface values in kGoNested would end in
  // ErrNotRegistered.
  void SetUp() override {
    ASSERT_FALSE(registry.Register(kClaimsName, MapOf(StringType(), InterfaceType(), "Claims")));
    ASSERT_FALSE(registry.Register("map[string]interface {}", MapOf(StringType(), InterfaceType())));
    ASSERT_FALSE(registry.Register("[]interface {}", SliceOf(InterfaceType())));
  }
  Result<Value> DecodeSession(std::string_view stream, const Limits& limits = {}) const {
    return Decode(stream, *session, registry, limits);
  }

  Registry registry;
  // Keys and values are both interfaces, so every non-nil one names its concrete type in the
  // stream.
  TypePtr session = MapOf(InterfaceType(), InterfaceType());
};

// A string that came out of an interface. One whose place already has the type string, such as a
// key of map[string]interface {}, has an empty type name and is written Value("", ...) in these
// tests.
Value Str(std::string s) { return Value("string", std::move(s)); }

// Streams written by Go 1.19's encoding/gob for map[interface{}]interface{} session values.
// {"s": "xx"}
const std::string kGoSimple = Hex(
    "0e ff 81 04 01 02 ff 82 00 01 10 01 10 00 00 1d ff 82 00 01 06 73 74 72 69 6e 67 0c 03 00 01 73 06 73 74 72 69 "
    "6e 67 0c 04 00 02 78 78");
// {"c": main.Claims{"m": map[string]interface{}{"x": []interface{}{"a"}}}}: the definitions of the
// types inside the interface values split the messages.
const std::string kGoNested = Hex(
    "0e ff 81 04 01 02 ff 82 00 01 10 01 10 00 00 32 ff 82 00 01 06 73 74 72 69 6e 67 0c 03 00 01 63 0b 6d 61 69 6e "
    "2e 43 6c 61 69 6d 73 ff 83 04 01 01 06 43 6c 61 69 6d 73 01 ff 84 00 01 0c 01 10 00 00 62 ff 84 2a 00 01 01 6d "
    "17 6d 61 70 5b 73 74 72 69 6e 67 5d 69 6e 74 65 72 66 61 63 65 20 7b 7d ff 85 04 01 02 ff 86 00 01 0c 01 10 00 "
    "00 34 ff 86 1f 00 01 01 78 0e 5b 5d 69 6e 74 65 72 66 61 63 65 20 7b 7d ff 87 02 01 02 ff 88 00 01 10 00 00 11 "
    "ff 88 0e 00 01 06 73 74 72 69 6e 67 0c 03 00 01 61");
// {"c": main.Claims{"n": nil, "f": 1.5, "i": 3, "l": []string{"a"}}}
const std::string kGoKinds = Hex(
    "0e ff 81 04 01 02 ff 82 00 01 10 01 10 00 00 32 ff 82 00 01 06 73 74 72 69 6e 67 0c 03 00 01 63 0b 6d 61 69 6e "
    "2e 43 6c 61 69 6d 73 ff 83 04 01 01 06 43 6c 61 69 6d 73 01 ff 84 00 01 0c 01 10 00 00 41 ff 84 36 00 04 01 6e "
    "00 01 66 07 66 6c 6f 61 74 36 34 08 04 00 fe f8 3f 01 69 03 69 6e 74 04 02 00 06 01 6c 08 5b 5d 73 74 72 69 6e "
    "67 ff 89 02 01 02 ff 8a 00 01 0c 00 00 07 ff 8a 04 00 01 01 61");

// In kGoKinds the int 3 travels as 06, because gob doubles a non-negative integer to keep the low
// bit for the sign. The float 1.5 travels as fe f8 3f: its leading bytes 3f f8 are reversed, the
// zeros drop out, and fe announces two bytes.
TEST_F(GobFixture, ReadsWhatGoWrites) {
  auto simple = DecodeSession(kGoSimple);
  ASSERT_TRUE(simple) << simple.error().Message();
  EXPECT_EQ(*simple, Value("", Map{{Str("s"), Str("xx")}}));

  auto nested = DecodeSession(kGoNested);
  ASSERT_TRUE(nested) << nested.error().Message();
  const Value list("[]interface {}", List{Str("a")});
  const Value inner("map[string]interface {}", Map{{Value("", std::string("x")), list}});
  EXPECT_EQ(*nested, Value("", Map{{Str("c"), Value(kClaimsName, Map{{Value("", std::string("m")), inner}})}}));

  auto kinds = DecodeSession(kGoKinds);
  ASSERT_TRUE(kinds) << kinds.error().Message();
  const auto key = [](const char* k) { return Value("", std::string(k)); };
  EXPECT_EQ(*kinds,
            Value("", Map{{Str("c"), Value(kClaimsName,
                                           Map{{key("n"), Value()},
                                               {key("f"), Value("float64", 1.5)},
                                               {key("i"), Value("int", int64_t{3})},
                                               {key("l"), Value("[]string", List{Value("", std::string("a"))})}})}}));
}

// The int32 -129 needs more than one byte: its complement 128 is doubled and the low bit set,
// giving 257, which is written as fe 01 01. The largest uint64 takes the full eight bytes, and the
// byte string holds a zero byte so that a length cut at a terminator would show.
TEST_F(GobFixture, WritesWhatGoWritesAndReadsItsOwn) {
  // One value of every kind the sessions use.
  const Value claims(
      kClaimsName, Map{{Value("", std::string("sub")), Str("u-1")},
                       {Value("", std::string("neg")), Value("int32", int64_t{-129})},
                       {Value("", std::string("big")), Value("uint64", ~uint64_t{0})},
                       {Value("", std::string("f")), Value("float64", 17.0)},
                       {Value("", std::string("t")), Value("bool", true)},
                       {Value("", std::string("raw")), Value("[]uint8", Bytes{std::string("\0\xff", 2)})},
                       {Value("", std::string("none")), Value()},
                       {Value("", std::string("list")), Value("[]interface {}", List{Str("a"), Value("float64", 1.0)})},
                       {Value("", std::string("map")), Value("map[string]interface {}", Map{})},
                       {Value("", std::string("strs")), Value("[]string", List{Value("", std::string("x"))})}});
  // An interface-keyed map may mix concrete key types, here a string and an int.
  const Value values("", Map{{Str("id_token_claims"), claims}, {Value("int", int64_t{7}), Str("int key")}});
  auto stream = Encode(values, session, registry);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto back = DecodeSession(*stream);
  ASSERT_TRUE(back) << back.error().Message();
  // Map is a vector of pairs, so equality also requires the entries to come back in the order they
  // were written.
  EXPECT_EQ(*back, values);

  // With one entry there is no map order to differ, so the output can be compared with Go's byte
  // for byte.
  auto simple = Encode(Value("", Map{{Str("s"), Str("xx")}}), session, registry);
  ASSERT_TRUE(simple);
  EXPECT_EQ(*simple, kGoSimple) << "the same bytes as Go's encoder";
  EXPECT_TRUE(
      errors::Is(Encode(Value("", Map{{Str("s"), Value("main.Other", std::string())}}), session, registry).error(),
                 ErrNotRegistered));
}

// The cuts start at the empty stream and include those between messages: the first 15 bytes of
// kGoSimple are a complete type definition, yet without a value they must still fail.
TEST_F(GobFixture, EveryCutOfAStreamIsAnError) {
  for (const std::string* stream : {&kGoSimple, &kGoNested, &kGoKinds}) {
    for (size_t n = 0; n < stream->size(); ++n) {
      EXPECT_FALSE(DecodeSession(stream->substr(0, n))) << n;
    }
  }
}

TEST_F(GobFixture, RefusesHostileStreams) {
  // Keeps the 15-byte definition message of kGoSimple (the count 0e and its 14 bytes) and puts
  // another value message after it. The count is written as one byte, which gob reads as a plain
  // number only below 128, so a body must stay shorter than that.
  auto with_body = [](std::string body) { return kGoSimple.substr(0, 15) + static_cast<char>(body.size()) + body; };
  struct Case {
    const char* why;
    std::string stream;
    Error want;
  };
  // A first byte of 0x80 or more is a negated byte count: f8 announces eight bytes, here 2^63 - 1
  // map entries, and f7 announces nine, more than a 64-bit integer holds. In the int32 case fb
  // announces five bytes, 02 00 00 00 00, which is 2^33; halved for the sign bit, that is 2^32,
  // beyond the int32 maximum of 2^31 - 1.
  const std::vector<Case> cases = {
      {"a count far beyond the stream", with_body(Hex("ff 82 00 f8 7f ff ff ff ff ff ff ff")), ErrMalformed},
      {"an integer of nine bytes", with_body(Hex("ff 82 00 f7 01 02 03 04 05 06 07 08 09")), ErrMalformed},
      {"an unregistered concrete type", with_body(Hex("ff 82 00 01 06") + "string" + Hex("0c 03 00 01 73 03") + "foo"),
       ErrNotRegistered},
      {"a struct definition", Hex("07 ff 81 03 01 02 ff 82 00 00"), ErrUnsupported},
      {"a definition of a predefined id", Hex("0e 13 04 01 02 ff 82 00 01 10 01 10 00 00") + kGoSimple.substr(15),
       ErrMalformed},
      {"the same id defined twice", kGoSimple.substr(0, 15) + kGoSimple, ErrMalformed},
      {"a value of an undefined type", kGoSimple.substr(15), ErrMalformed},
      {"a value of another type", with_body(Hex("0c 00 01 73")), ErrMalformed},
      {"a singleton with a field delta", with_body(Hex("ff 82 01 00")), ErrMalformed},
      {"bytes after the value", kGoSimple + Hex("00"), ErrMalformed},
      {"an int32 out of range",
       with_body(Hex("ff 82 00 01 06") + "string" + Hex("0c 03 00 01 73 05") + "int32" +
                 Hex("04 07 00 fb 02 00 00 00 00")),
       ErrMalformed},
  };
  for (const auto& c : cases) {
    auto got = DecodeSession(c.stream);
    // Stops here if a stream was accepted, since there is then no error to look at.
    ASSERT_FALSE(got) << c.why;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.why << ": " << got.error().Message();
  }
}

TEST_F(GobFixture, LimitsNestingTypesAndSize) {
  // Wraps a string in depth slices, each held as an interface value, and puts the result under one
  // map key.
  auto nest = [](int depth) {
    Value v = Str("leaf");
    for (int i = 0; i < depth; ++i) v = Value("[]interface {}", List{v});
    return Value("", Map{{Str("k"), v}});
  };
  auto shallow = Encode(nest(10), session, registry);
  ASSERT_TRUE(shallow);
  EXPECT_TRUE(DecodeSession(*shallow));
  // Encode takes no limits, so it can write the stream that the decoder must refuse; 40 slices are
  // past the default depth of 32, while 10 are well within it.
  auto deep = Encode(nest(40), session, registry);
  ASSERT_TRUE(deep);
  auto refused = DecodeSession(*deep);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrTooLarge)) << refused.error().Message();

  // kGoNested defines four types, the session map and the three inside it, so a limit of two
  // refuses it and a limit of exactly four lets it through.
  EXPECT_TRUE(errors::Is(DecodeSession(kGoNested, {.max_types = 2}).error(), ErrTooLarge));
  EXPECT_TRUE(DecodeSession(kGoNested, {.max_types = 4}));
  // The stream is 45 bytes long, one more than this limit.
  EXPECT_TRUE(errors::Is(DecodeSession(kGoSimple, {.max_bytes = kGoSimple.size() - 1}).error(), ErrTooLarge));
}

TEST(GobRegistry, KnowsGoBasicsAndRefusesDuplicates) {
  Registry registry;
  for (const char* name : {"string", "int", "int64", "uint8", "float64", "bool", "[]uint8", "[]string", "[]float64"}) {
    EXPECT_NE(registry.Find(name), nullptr) << name;
  }
  // []uint8 has a kind of its own and is not a Slice of Uint, so its data is a Bytes and not a
  // List.
  EXPECT_EQ(registry.Find("[]uint8")->kind, Kind::Bytes);
  EXPECT_EQ(registry.Find("[]interface {}"), nullptr);
  // The first call succeeds and returns an empty Error; the second fails although the type is the
  // same, because the name alone decides.
  EXPECT_FALSE(registry.Register("x", StringType()));
  EXPECT_TRUE(registry.Register("x", StringType()));
}

}  // namespace
}  // namespace vexmor::gob
