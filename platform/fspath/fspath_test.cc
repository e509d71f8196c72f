#include "platform/fspath/fspath.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vexmor::fspath {
namespace {

TEST(CleanPath, Lexical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../..", "/"},  {"a/../../x", "../x"}, {"/a/b/..", "/a"}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"/root", "", "ns", "../x"}), "/root/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(WithinDir, ComparesWholeElements) {
  EXPECT_TRUE(WithinDir("/data/a", "/data/a"));
  EXPECT_TRUE(WithinDir("/data/a/x", "/data/a/"));
  EXPECT_FALSE(WithinDir("/data/ab", "/data/a"));
  EXPECT_FALSE(WithinDir("/data/ab", "/data/a/"));
  EXPECT_TRUE(WithinDir("/anything", "/"));
  EXPECT_FALSE(WithinDir("/data", ""));
}

}  // namespace
}  // namespace vexmor::fspath
