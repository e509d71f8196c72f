#include "pkg/graveler/graveler.h"

#include <gtest/gtest.h>

namespace vexmor::graveler {
namespace {

TEST(GravelerErrorsTest, TextsAndIdentities) {
  EXPECT_EQ(ErrGravelerNotFound.Message(), "not found");
  EXPECT_TRUE(errors::Is(ErrGravelerNotFound, ErrGravelerBase));
  EXPECT_EQ(ErrInvalidValue.Message(), "invalid value: validation error");
  EXPECT_EQ(ErrRequiredValue.Message(), "required value: validation error");
  EXPECT_EQ(ErrInvalidType.Message(), "invalid type: validation error");
  for (const Error* e : {&ErrInvalidValue, &ErrRequiredValue, &ErrInvalidType}) {
    EXPECT_TRUE(errors::Is(*e, ErrGravelerValidation));
  }
  EXPECT_FALSE(errors::Is(ErrInvalidValue, ErrRequiredValue));
}

}  // namespace
}  // namespace vexmor::graveler
