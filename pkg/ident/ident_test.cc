/*
 * Pins the encoding byte by byte. A table pairs each write with its expected bytes in hexadecimal,
 * and the SHA-256 of those bytes must equal the writer's Identity. Two further tests hold one
 * digest as a literal and check that reading a digest leaves the hash running.
 */
#include "pkg/ident/ident.h"

#include <functional>

#include <gtest/gtest.h>

namespace vexmor::ident {
namespace {

// Spaces are dropped so that cases can group the bytes by field. A malformed literal fails the
// test but does not stop it.
std::string Unhex(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  std::string out;
  EXPECT_FALSE(block::HexDecode(compact, out).has_value()) << hex;
  return out;
}

struct Fixed final : Identifiable {
  std::string Identity() const override { return "\x01\x02"; }
};

// Each case: what is written, and the bytes it must write, as hexadecimal.
TEST(IdentTest, WritesTheTaggedBytes) {
  struct Case {
    std::string name;
    std::function<void(AddressWriter&)> write;
    std::string hex;
  };
  // The encoded integer 0, shared by the empty cases, which therefore differ in their leading tag
  // alone.
  const std::string len0 = "02 08 0000000000000000";
  const std::vector<Case> cases = {
      {"string", [](auto& w) { w.MarshalString("abc"); }, "01 02 08 0000000000000003 616263"},
      {"int64 -1", [](auto& w) { w.MarshalInt64(-1); }, "02 08 ffffffffffffffff"},
      {"int64 258", [](auto& w) { w.MarshalInt64(258); }, "02 08 0000000000000102"},
      {"empty string", [](auto& w) { w.MarshalString(""); }, "01 " + len0},
      {"empty bytes", [](auto& w) { w.MarshalBytes(""); }, "00 " + len0},
      {"empty map", [](auto& w) { w.MarshalStringMap({}); }, "04 " + len0},
      {"empty slice", [](auto& w) { w.MarshalStringSlice({}); }, "03 " + len0},
      {"bytes", [](auto& w) { w.MarshalBytes(std::string("\0\xff", 2)); }, "00 02 08 0000000000000002 00ff"},
      {"utf-8 string counts bytes", [](auto& w) { w.MarshalString("\xc3\xa9"); }, "01 02 08 0000000000000002 c3a9"},
      {"slice in order",
       [](auto& w) {
         // Out of sorted order on purpose: 79 must come before 78.
         w.MarshalStringSlice({"y", "x"});
       },
       "03 02 08 0000000000000002 01 02 08 0000000000000001 79 01 02 08 0000000000000001 78"},
      {"map in key order",
       [](auto& w) {
         // Given with "b" first, expected with "a" first. The leading count is 2, for pairs rather
         // than strings.
         w.MarshalStringMap({{"b", "2"}, {"a", "1"}});
       },
       "04 02 08 0000000000000002 01 02 08 0000000000000001 61 01 02 08 0000000000000001 31"
       " 01 02 08 0000000000000001 62 01 02 08 0000000000000001 32"},
      {"map orders bytes unsigned",
       [](auto& w) {
         // Where char is signed, 0x80 is negative and a signed comparison would put it before
         // 0x7f.
         w.MarshalStringMap({{"\x80", ""}, {"\x7f", ""}});
       },
       "04 02 08 0000000000000002 01 02 08 0000000000000001 7f 01 " + len0 + " 01 02 08 0000000000000001 80 01 " +
           len0},
      {"identifiable", [](auto& w) { w.MarshalIdentifiable(Fixed{}); }, "05 00 02 08 0000000000000002 0102"},
      {"optional empty string writes nothing", [](auto& w) { w.MarshalStringOpt(""); }, ""},
      {"optional string", [](auto& w) { w.MarshalStringOpt("abc"); }, "01 02 08 0000000000000003 616263"},
      {"chained", [](auto& w) { w.MarshalString("a").MarshalInt64(1); },
       "01 02 08 0000000000000001 61 02 08 0000000000000001"},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, since a shared one would also digest the bytes of earlier
    // cases.
    AddressWriter w;
    c.write(w);
    EXPECT_EQ(block::HexEncode(w.Identity()), block::Sha256Hex(Unhex(c.hex))) << c.name;
  }
}

TEST(IdentTest, StoredDocumentIdsRestOnThisDigest) {
  // The Cosmos DB store names the document of the key "a" after this digest; it must never move.
  AddressWriter w;
  // Twelve bytes are hashed: 00, 02 08, the length 1 in eight bytes, then 61.
  w.MarshalBytes("a");
  EXPECT_EQ(block::HexEncode(w.Identity()), "fdb5ab8326f2701f61380bb1e3a6848cb9c8dbbaab0241f7bfefda4b0012f7df");
}

TEST(IdentTest, IdentityDoesNotReset) {
  AddressWriter w;
  w.MarshalString("x");
  const std::string first = w.Identity();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(w.Identity(), first);
  w.MarshalString("y");
  // A digest that finalized the hash itself, or a write ignored after it, would show here.
  EXPECT_NE(w.Identity(), first);
}

}  // namespace
}  // namespace vexmor::ident
