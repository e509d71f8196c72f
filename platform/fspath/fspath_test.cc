/*
 * Pins the path functions to tables of inputs and checks that JoinPath's shortcut and its cleaning
 * route give the same results.
 */
#include "platform/fspath/fspath.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexmor::fspath {
namespace {

TEST(CleanPath, Lexical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},         {"/", "/"},  {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../..", "/"}, {"a/../../x", "../x"},
      {"/a/b/..", "/a"}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // The empty element is skipped and ".." cancels "ns", which forces the cleaning route.
  EXPECT_EQ(JoinPath({"/root", "", "ns", "../x"}), "/root/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(IsPlainRelative, OnlyPathsThatCleaningKeepsAndThatStayBelow) {
  // Names that merely begin with dots, such as "..c" and ".d", are ordinary elements.
  for (std::string_view p : {"a", "a/b", "a.b/..c/.d", "ns/data/00/f"}) EXPECT_TRUE(IsPlainRelative(p)) << p;
  for (std::string_view p : {"", ".", "..", "/a", "a/", "a//b", "./a", "a/.", "a/../b", "../a", "a/.."}) {
    EXPECT_FALSE(IsPlainRelative(p)) << p;
  }
}

// Joining takes a shortcut for clean elements; its results must be those of joining and cleaning.
TEST(JoinPath, AgreesWithCleaningTheJoinedText) {
  // The rows mix inputs that qualify for concatenation, such as "/" with "a", and inputs that must
  // fall back, such as a trailing "/", "//", "." or "..".
  const std::vector<std::vector<std::string_view>> cases = {
      {"/root", "ns", "a/b"},
      {"/", "a"},
      {"/", "", "a", "b"},
      {"root", "ns"},
      {"", "/x", "y"},
      {".", "a"},
      {"/root", "../x"},
      {"/root/", "a"},
      {"/root", "a/"},
      {"/root", "/a"},
      {"a/..", "b"},
      {"/r", "a//b"},
      {"/r", "."},
      {"..", "a"},
      {"/r", "", ""},
  };
  for (const auto& elems : cases) {
    std::string text;
    for (auto e : elems) {
      if (e.empty()) continue;
      if (!text.empty()) text += '/';
      text.append(e);
    }
    // Cleaning empty text would give ".", while a join of nothing gives "", hence the separate
    // case.
    EXPECT_EQ(JoinPath(elems), text.empty() ? "" : CleanPath(text)) << text;
  }
}

TEST(WithinDir, ComparesWholeElements) {
  EXPECT_TRUE(WithinDir("/data/a", "/data/a"));
  EXPECT_TRUE(WithinDir("/data/a/x", "/data/a/"));
  EXPECT_FALSE(WithinDir("/data/ab", "/data/a"));
  // The trailing "/" of the directory is removed before comparing, so it must not change the
  // answer for a sibling with the same prefix.
  EXPECT_FALSE(WithinDir("/data/ab", "/data/a/"));
  EXPECT_TRUE(WithinDir("/anything", "/"));
  EXPECT_FALSE(WithinDir("/data", ""));
}

}  // namespace
}  // namespace vexmor::fspath
