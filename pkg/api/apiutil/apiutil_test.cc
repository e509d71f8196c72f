/*
 * Checks both outcomes of endpoint normalization: bare addresses gain the API path while others
 * come back unchanged, down to a trailing slash, and malformed text yields an error.
 */
#include "pkg/api/apiutil/apiutil.h"

#include <gtest/gtest.h>

namespace vexmor::api::apiutil {
namespace {

TEST(NormalizeVexmorEndpoint, AddsTheAPIPathOnlyToBareAddresses) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://vexmor.example.com", "https://vexmor.example.com/api/v1"},
           {"https://vexmor.example.com/", "https://vexmor.example.com/api/v1"},
           {"http://127.0.0.1:8000", "http://127.0.0.1:8000/api/v1"},
           {"https://vexmor.example.com/base", "https://vexmor.example.com/base"},
           {"https://vexmor.example.com/api/v1", "https://vexmor.example.com/api/v1"},
           {"https://vexmor.example.com/api/v1/", "https://vexmor.example.com/api/v1/"},
       }) {
    auto got = NormalizeVexmorEndpoint(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NormalizeVexmorEndpoint, RefusesTextThatIsNoURL) {
  // The first address has a port that is not a number, the second a control character (0x7f)
  // inside the host name.
  EXPECT_FALSE(NormalizeVexmorEndpoint("http://host:port/"));
  EXPECT_FALSE(NormalizeVexmorEndpoint("http://ho\x7fst/"));
}

}  // namespace
}  // namespace vexmor::api::apiutil
