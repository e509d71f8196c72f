#include "pkg/ident/ident.h"

#include <gtest/gtest.h>

namespace vexmor::ident {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Records what is written, to see the encoding itself.
class Recorder final : public Hash {
 public:
  void Write(std::string_view bytes) override { written.append(bytes); }
  std::string Sum() const override { return written; }
  std::string written;
};

TEST(Ident, EncodingsCarryTagsAndLengths) {
  Recorder r;
  MarshalInt64(r, 0x0102030405060708);
  EXPECT_EQ(Hex(r.written), "02080102030405060708");
  r.written.clear();
  MarshalInt64(r, -1);
  EXPECT_EQ(Hex(r.written), "0208ffffffffffffffff");
  r.written.clear();
  MarshalBytes(r, "a");
  EXPECT_EQ(Hex(r.written), "00020800000000000000" "0161");
  r.written.clear();
  MarshalBytes(r, "");
  EXPECT_EQ(Hex(r.written), "00020800000000000000" "00");
}

TEST(Ident, AddressWriterDigestsWithSHA256) {
  AddressWriter w(NewSHA256());
  w.MarshalBytes("a");
  // sha256 of 00 02 08 00..01 61, as the Cosmos DB store's document id of the key "a" rests on.
  EXPECT_EQ(Hex(w.Identity()), "fdb5ab8326f2701f61380bb1e3a6848cb9c8dbbaab0241f7bfefda4b0012f7df");
  EXPECT_EQ(w.Identity(), w.Identity()) << "taking the digest leaves the hash as it was";
}

}  // namespace
}  // namespace vexmor::ident
