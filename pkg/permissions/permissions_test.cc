/*
 * Runs IsValidAction over a table of valid and invalid names, checking both which error comes back
 * and its full text.
 */
#include "pkg/permissions/permissions.h"

#include <gtest/gtest.h>

namespace vexmor::permissions {
namespace {

TEST(IsValidAction, Table) {
  struct Case {
    std::string_view name;
    const Error* want;  // null: valid
    std::string_view text;
  };
  const Case cases[] = {
      {"fs:ListMirrors", nullptr, ""},
      {"fs:", nullptr, ""},
      {"dataset:Read", nullptr, ""},
      {"fs", &ErrInvalidAction, "fs: invalid action"},
      {"fs:a:b", &ErrInvalidAction, "fs:a:b: invalid action"},
      {"store:Read", &ErrInvalidServiceName, "store:Read: invalid service name"},
      {":Read", &ErrInvalidServiceName, ":Read: invalid service name"},
  };
  for (const auto& c : cases) {
    Error err = IsValidAction(c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name;
    } else {
      // The returned error is wrapped with the name, so errors::Is looks for the shared value
      // inside it, while the message check covers the added prefix.
      EXPECT_TRUE(errors::Is(err, *c.want)) << c.name;
      EXPECT_EQ(err.Message(), c.text);
    }
  }
}

}  // namespace
}  // namespace vexmor::permissions
