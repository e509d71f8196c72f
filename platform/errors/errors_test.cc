/*
 * Checks that errors keep their identity, text and payload through wraps and joins, that the empty
 * error acts as "no error", and that Result carries either side.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace vexmor {
namespace {

// Both are made once, so the tests compare against these nodes and not against equal text.
const Error kErrNotFound = errors::New("not found");
const Error kErrConflict = errors::New("conflict");

struct StatusError {
  int status_code;
};

TEST(Errors, IdentitySurvivesWrapsAndJoins) {
  Error wrapped = errors::Wrap(errors::Wrapf(kErrNotFound, "get branch {}", "main"), "sync");
  EXPECT_EQ(wrapped.Message(), "sync: get branch main: not found");
  EXPECT_TRUE(errors::Is(wrapped, kErrNotFound));
  EXPECT_FALSE(errors::Is(wrapped, kErrConflict));

  // The empty error in the middle must leave no blank line in the text.
  Error joined = errors::Join({errors::New("first"), Error{}, wrapped});
  EXPECT_EQ(joined.Message(), "first\nsync: get branch main: not found");
  EXPECT_TRUE(errors::Is(joined, kErrNotFound));

  // A same-text error made elsewhere is another identity.
  EXPECT_FALSE(errors::Is(errors::New("not found"), kErrNotFound));
}

// Wrap and Join must pass emptiness on, so that code can wrap a result without testing it first.
TEST(Errors, EmptyErrorBehavesLikeNil) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(errors::Wrap(none, "ctx"));
  EXPECT_FALSE(errors::Join({none, none}));
  EXPECT_EQ(errors::Text(none), "<nil>");
  EXPECT_FALSE(errors::Is(none, kErrNotFound));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

// The cause's text stays out of the message, yet one wrapper matches both its own identity and the
// cause's.
TEST(Errors, WithCausesKeepsOwnIdentityAndMatchesCauses) {
  Error in_progress = errors::WithCauses("promotion in progress", {kErrConflict});
  EXPECT_EQ(in_progress.Message(), "promotion in progress");
  Error wrapped = errors::Wrap(in_progress, "start");
  EXPECT_TRUE(errors::Is(wrapped, in_progress));
  EXPECT_TRUE(errors::Is(wrapped, kErrConflict));
}

TEST(Errors, AsFindsTypedPayloadThroughWrapping) {
  Error typed = errors::Typed("status 404", StatusError{404}, {kErrNotFound});
  // The payload sits two levels down, as the second cause of the join, so As has to go on after
  // the first cause yields nothing.
  Error wrapped = errors::Wrap(errors::Join({errors::New("x"), typed}), "call");
  const StatusError* found = errors::As<StatusError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status_code, 404);
  EXPECT_TRUE(errors::Is(wrapped, kErrNotFound));
  // A payload of another type must not be returned: the type is compared before the pointer is
  // cast.
  EXPECT_EQ(errors::As<int>(wrapped), nullptr);
}

TEST(Errors, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail(errors::Errorf("odd value {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  // ASSERT ends the test here, because calling error() on a Result that holds a value is
  // undefined.
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace vexmor
