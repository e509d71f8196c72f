/*
 * Pins down both ARN checks: the strict match on digits and path parts, and the looser check with
 * its exact error texts. An Error tests true when it holds a failure, so EXPECT_FALSE on
 * VerifyAssumedRoleARN means the id was accepted.
 */
#include "pkg/auth/externalidp/externalidp.h"

#include <string>

#include <gtest/gtest.h>

namespace vexmor::auth::externalidp {
namespace {

TEST(AssumedRole, SessionNameAndAccountDigits) {
  EXPECT_TRUE(IsIAMAssumedRoleWithSessionName("arn:aws:sts::123456789012:assumed-role/Dev/alice"));
  EXPECT_FALSE(IsIAMAssumedRoleWithSessionName("arn:aws:sts::123456789012:assumed-role/Dev"));
  EXPECT_FALSE(IsIAMAssumedRoleWithSessionName("arn:aws:sts::12345678901:assumed-role/Dev/alice"));
  EXPECT_FALSE(IsIAMAssumedRoleWithSessionName("arn:aws:sts::123456789012:assumed-role/Dev/alice/x"));
}

TEST(AssumedRole, VerifyShapeAndLength) {
  EXPECT_FALSE(VerifyAssumedRoleARN("arn:aws:sts::123456789012:assumed-role/Dev/alice"));
  // A lone star counts as an ARN for model::ValidateArn, so it passes.
  EXPECT_FALSE(VerifyAssumedRoleARN("*"));
  Error not_arn = VerifyAssumedRoleARN("alice");
  EXPECT_TRUE(errors::Is(not_arn, ErrInvalidExternalPrincipalID));
  EXPECT_EQ(not_arn.Message(), "validation error: ARN 'alice': invalid external principal ID");
  const std::string head = "arn:aws:sts::123456789012:assumed-role/Dev/";
  // head has 43 bytes, so 981 more make exactly 1024, the longest length accepted; the next case
  // adds one.
  EXPECT_FALSE(VerifyAssumedRoleARN(head + std::string(1024 - head.size(), 's')));
  Error too_long = VerifyAssumedRoleARN(head + std::string(1025 - head.size(), 's'));
  EXPECT_TRUE(errors::Is(too_long, ErrInvalidExternalPrincipalID));
  EXPECT_EQ(too_long.Message(), "arn exceeds max length 1024: invalid external principal ID");
}

}  // namespace
}  // namespace vexmor::auth::externalidp
