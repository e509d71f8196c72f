/*
 * Checks what ParseURL accepts, how it stores the path, and that passwords and signing values are
 * masked by RedactURL, by Redacted and in the text of parse failures.
 */
#include "platform/httpclient/url.h"

#include <gtest/gtest.h>

namespace vexmor::httpclient {
namespace {

TEST(ParseURL, RefusesMalformedText) {
  // Each text stops at a different check: a port that is not digits, a control character, a bad
  // escape, and a colon with no scheme before it.
  for (const char* bad : {"http://h:port/", "http://h/\x01", "http://h/%zz", ":nothing"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  auto ok = ParseURL("HTTP://[::1]:80/a%2Fb c?q=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->scheme, "http");
  EXPECT_EQ(ok->host, "[::1]:80");
  EXPECT_EQ(ok->escaped_path, "/a/b%20c") << "a path that is not validly escaped is escaped anew";
  EXPECT_EQ(ok->raw_query, "q=1");
  EXPECT_EQ(ParseURL("http://h/a%2Fb")->escaped_path, "/a%2Fb") << "valid escapes are kept";
  EXPECT_TRUE(ParseURL(""));
  // A refused URL's password never reaches the error text.
  for (const char* bad : {"http://u:pw-secret@h:port/", "http://u:pw-secret@h/\x01"}) {
    auto err = ParseURL(bad);
    ASSERT_FALSE(err) << bad;
    EXPECT_EQ(err.error().Message().find("pw-secret"), std::string::npos) << err.error().Message();
    EXPECT_NE(err.error().Message().find("u:xxxxx@"), std::string::npos) << err.error().Message();
  }
}

TEST(RedactURL, MasksPasswordsSignaturesAndCredentials) {
  // Near misses count as much as hits: "signatures" is not a listed name, and "sig" as a value
  // masks nothing, because names are compared whole and values not at all.
  const std::pair<std::string, std::string> cases[] = {
      {"http://key:secret@h/x", "http://key:xxxxx@h/x"},
      {"http://key@h/x", "http://key@h/x"},
      {"https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F1&X-Amz-Signature=ab12",
       "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=xxxxx&X-Amz-Signature=xxxxx"},
      {"https://a.blob.core.windows.net/c/b?sv=2021&sig=abc%3D&se=1",
       "https://a.blob.core.windows.net/c/b?sv=2021&sig=xxxxx&se=1"},
      {"https://storage.googleapis.com/b/o?x-goog-signature=1&X-Goog-Credential=2",
       "https://storage.googleapis.com/b/o?x-goog-signature=xxxxx&X-Goog-Credential=xxxxx"},
      {"http://h/x?signatures=1&q=sig", "http://h/x?signatures=1&q=sig"},
      // Text that does not parse is masked as far as it can be.
      {"http://u:pw@h:port/x?Signature=s", "http://u:xxxxx@h:port/x?Signature=xxxxx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
  EXPECT_EQ(ParseURL("http://key:secret@h/x?sig=1")->Redacted(), "http://key:xxxxx@h/x?sig=xxxxx");
}

}  // namespace
}  // namespace vexmor::httpclient
