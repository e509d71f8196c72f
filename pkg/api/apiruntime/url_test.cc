/*
 * Follows parameters from their values to the text of a request's URL: path segments, the path
 * resolved against the server's URL, the query string and date-times. StylePath escapes a value
 * once and ResolvePath escapes the joined path again, so the expected URLs hold "%25" where a
 * segment already had a "%". The date-time test also reads texts back and lists malformed ones
 * that must fail.
 */
#include "pkg/api/apiruntime/url.h"

#include <gtest/gtest.h>

#include "pkg/api/apiruntime/style.h"

namespace vexmor::api::apiruntime {
namespace {

TEST(StylePath, EscapesEveryByteOutsideTheSegmentSet) {
  // The two bytes C3 A9 are one UTF-8 character; escaping works on bytes, so they give two
  // escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"repo1", "repo1"},
      {"x/y", "x%2Fy"},
      {"feat~1", "feat~1"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"$&+:=@-_.", "$&+:=@-_."},
      {";,?#[]!*'()", "%3B%2C%3F%23%5B%5D%21%2A%27%28%29"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      // A whole "." or ".." would be removed as a dot segment; it stays a segment of its own.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a..b", "a..b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StylePath(in), want) << in;
  // Values that are not text go through ParamText first, and the minus sign needs no escape.
  EXPECT_EQ(StylePath(int64_t{-12}), "-12");
  EXPECT_EQ(StylePath(true), "true");
}

// The styled operation path is joined below the server's path and escaped once more as a whole.
TEST(ResolvePath, JoinsBelowTheServerPathAndEscapesAgain) {
  struct Case {
    std::string server, path, want;
  };
  // In the second row "x/y" is first styled as "x%2Fy"; the second escaping turns its "%" into
  // "%25", which gives "x%252Fy". The slash inside the value thus never splits the segment.
  const Case cases[] = {
      {"http://h:8000/api/v1/", "repositories/repo1", "http://h:8000/api/v1/repositories/repo1"},
      {"http://h/api/v1/", "repositories/" + StylePath("x/y"), "http://h/api/v1/repositories/x%252Fy"},
      {"http://h/api/v1/", "repositories/" + StylePath("a b"), "http://h/api/v1/repositories/a%2520b"},
      {"http://h/api/v1/", "repositories/" + StylePath(".."), "http://h/api/v1/repositories/%252E%252E"},
      // Without the final "/" the last segment of the server path is replaced (RFC 3986).
      {"http://h/a/b", "repositories/r/pulls", "http://h/a/repositories/r/pulls"},
      // The server's query and fragment never reach a request; its user information does.
      {"https://u:p@h/base/?x=1#frag", "auth/policies/p", "https://u:p@h/base/auth/policies/p"},
      {"http://h/a/../api/v1/", "r", "http://h/api/v1/r"},
      {"http://h", "repositories", "http://h/repositories"},
      {"/", "repositories", "/repositories"},
  };
  for (const auto& c : cases) {
    auto base = ParseURL(c.server);
    // Stops the test here, because the next line dereferences base.
    ASSERT_TRUE(base) << c.server << ": " << base.error().Message();
    EXPECT_EQ(ResolvePath(*base, c.path).String(), c.want) << c.server << " + " << c.path;
  }
}

TEST(QueryValues, FormStyledNamesSortedValuesEscaped) {
  QueryValues q;
  AddFormParam(q, "prefix", std::string("a b&c"));
  AddFormParam(q, "amount", int64_t{10});
  // An empty string is still a value and is sent as "after=", unlike the unset optional below,
  // which adds no pair.
  AddFormParam(q, "after", std::string());
  AddFormParam(q, "unset", std::optional<std::string>());
  AddFormParam(q, "objects", std::optional<std::vector<std::string>>(std::vector<std::string>{"a", "b/c"}));
  AddFormParam(q, "prefixes", std::vector<std::string>{});
  // What counts is whether the optional holds a value, not its truth, so false is sent.
  AddFormParam(q, "first_parent", std::optional<bool>(false));
  AddFormParam(q, "since", DateTime(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}));
  // The names come out sorted although they were added in another order, while the two "objects"
  // values keep theirs. A space is "+" here but "%20" in a path segment.
  EXPECT_EQ(q.Encode(),
            "after=&amount=10&first_parent=false&objects=a&objects=b%2Fc&prefix=a+b%26c&prefixes="
            "&since=2024-05-01T00%3A00%3A00Z");
  EXPECT_EQ(QueryValues().Encode(), "");
}

TEST(DateTime, Rfc3339WithoutTrailingZeros) {
  using namespace std::chrono;
  const DateTime base = sys_days{year{2024} / 5 / 1} + hours{10};
  EXPECT_EQ(FormatDateTime(base), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatDateTime(base + milliseconds{250}), "2024-05-01T10:00:00.25Z");
  EXPECT_EQ(FormatDateTime(base + nanoseconds{1}), "2024-05-01T10:00:00.000000001Z");
  // 12:00 at two hours ahead of UTC is 10:00 UTC, the hour of base.
  EXPECT_EQ(ParseDateTime("2024-05-01T12:00:00.25+02:00").value(), base + milliseconds{250});
  EXPECT_EQ(ParseDateTime("2024-05-01T10:00:00Z").value(), base);
  // Each text fails for a different reason: no time of day, a month 13, no offset, and a character
  // left over after the "Z".
  for (const char* bad : {"2024-05-01", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00Zx"}) {
    EXPECT_FALSE(ParseDateTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexmor::api::apiruntime
