/*
 * Checks Match against one table of pattern, name and expected answer, covering stars, "?" on
 * multi-byte and invalid input, and empty texts.
 */
#include "pkg/auth/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace vexmor::auth::wildcard {
namespace {

TEST(Match, Table) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  // In "a*c" against "abcbc" the first "c" leaves "bc" over, so the matcher must move on to the
  // last "c". "abcd" has no such later match and fails.
  const Case cases[] = {
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"ab*", "ab", true},
      {"a*c", "abcd", false},
      {"a*c", "abcbc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyd", false},
      {"a?b",
       "a\xC3\xA9"
       "b",
       true},  // a two-byte character is one "?"
      {"a??b",
       "a\xC3\xA9"
       "b",
       false},
      {"a?b",
       "a\xFF"
       "b",
       true},  // an invalid byte counts as one character
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"**", "x/y", true},
      {"repository/*", "repository/r1/branch/main", true},
      {"repository/*/x", "repository/r1/b/x", true},
      {"*.txt", "a.txt.txt", true},
      {"*a", "baab", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

}  // namespace
}  // namespace vexmor::auth::wildcard
