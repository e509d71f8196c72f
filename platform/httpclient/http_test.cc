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

}  // namespace
}  // namespace vexmor::httpclient
