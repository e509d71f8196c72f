/*
 * Runs VerifyAbsPath over a table of paths with one root and three allowed prefixes, comparing the
 * kind of error rather than its text.
 */
#include <gtest/gtest.h>

#include "pkg/block/errors.h"
#include "pkg/block/local/adapter.h"

namespace vexmor::block::local {
namespace {

TEST(VerifyAbsPath, RootPrefixesAndUncleanPaths) {
  // One prefix has no trailing slash, one has, and one is empty; as /etc/passwd must stay
  // forbidden, the empty one may not match everything.
  const std::vector<std::string> prefixes = {"/data/ext", "/srv/in/", ""};
  struct Case {
    std::string path;
    Error want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"/data/root", {}},
      {"/data/root/f", {}},
      {"/data/rootx/f", ErrForbidden},
      {"/data/ext/f", {}},
      {"/data/extra/f", ErrForbidden},
      {"/srv/in/f", {}},
      {"/srv/inside", ErrForbidden},
      {"/etc/passwd", ErrForbidden},
      {"relative/f", ErrBadPathTraversal},
      {"", ErrBadPathTraversal},
      {"/data/root/../x", ErrBadPathTraversal},
      {"/data/root//x", ErrBadPathTraversal},
  };
  for (const auto& c : cases) {
    Error err = VerifyAbsPath(c.path, "/data/root", prefixes);
    if (!c.want) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      EXPECT_TRUE(errors::Is(err, c.want)) << c.path << ": " << errors::Text(err);
    }
  }
}

}  // namespace
}  // namespace vexmor::block::local
