#include "platform/httpclient/http.h"

#include <gtest/gtest.h>

namespace vexmor::httpclient {
namespace {

TEST(Header, NamesMatchWithoutRegardToCase) {
  Header h;
  h.Add("content-type", "a");
  h.Add("Content-Type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("content-type").size(), 2u);
  h.Set("if-none-match", "*");
  EXPECT_EQ(h.Entries().back().first, "If-None-Match");
  h.Del("Content-type");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(CanonicalHeaderKey("x-vexmor-ID"), "X-Vexmor-Id");
}

TEST(ReadAllAndClose, StopsAtTheLimit) {
  const std::string bytes(40000, 'x');
  auto whole = ReadAllAndClose(BytesBody(bytes).get(), bytes.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, bytes);
  auto body = BytesBody(bytes);
  auto over = ReadAllAndClose(body.get(), bytes.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "the body is larger than 39999 bytes");
  char c;
  EXPECT_FALSE(body->Read(&c, 1)) << "the body is closed";
}

}  // namespace
}  // namespace vexmor::httpclient
