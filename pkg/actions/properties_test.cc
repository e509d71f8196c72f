/*
 * Pins the exact messages and error identities of the property checks. The first test goes through
 * PropertyValidators for each of the three hook kinds, the second calls GetRequiredProperty on a
 * small map holding a text, a number and an empty text.
 */
#include "pkg/actions/properties.h"

#include <gtest/gtest.h>

namespace vexmor::actions {
namespace {

using lua::util::Value;

TEST(PropertyValidators, CheckPresenceOfEachGroup) {
  const auto& validators = PropertyValidators();
  struct Case {
    std::string_view kind;
    std::optional<Properties> properties;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {kHookTypeWebhook, std::nullopt, "missing hook properties: invalid action"},
      {kHookTypeWebhook, Properties{}, "'url' must be supplied in properties: invalid action"},
      {kHookTypeWebhook, Properties{{"url", Value(1.0)}}, ""},  // presence only, whatever the value
      {kHookTypeAirflow, Properties{{"url", "u"}, {"dag_id", "d"}, {"password", "p"}},
       "'username' must be supplied in properties: invalid action"},
      {kHookTypeAirflow, Properties{{"url", "u"}, {"dag_id", "d"}, {"username", "n"}, {"password", "p"}}, ""},
      {kHookTypeLua, Properties{{"args", Value()}},
       "'script' or 'script_path' must be supplied in properties: invalid action"},
      {kHookTypeLua, Properties{{"script_path", ""}}, ""},
  };
  for (const auto& c : cases) {
    // The result of find is used without a check against end(), so a kind added to the table must
    // have a validator first.
    Error err = validators.find(c.kind)->second(c.properties);
    // A nil error reads "<nil>", which lets valid and failing cases share one comparison.
    EXPECT_EQ(errors::Text(err), *c.error ? c.error : "<nil>") << c.kind;
    if (err) {
      EXPECT_TRUE(errors::Is(err, ErrInvalidAction));
    }
  }
  // A new hook kind breaks this count, a reminder to add cases for it above.
  EXPECT_EQ(validators.size(), 3u);
}

TEST(GetRequiredProperty, TextsOnlyAndNeverEmpty) {
  const Properties properties{{"s", "x"}, {"n", 5.0}, {"e", ""}};
  EXPECT_EQ(GetRequiredProperty(properties, "s").value(), "x");
  // The wrapped error is held by pointer so that errors::Is can check identity as well as text:
  // "missing" and "e" differ in message but share one identity.
  const std::tuple<const char*, const char*, const Error*> cases[] = {
      {"missing", "key missing: missing key in properties", &ErrMissingKeyInProperties},
      {"n", "value of n is not of type string: wrong value type", &ErrWrongValueType},
      {"e", "value of e is empty: missing key in properties", &ErrMissingKeyInProperties},
  };
  for (const auto& [key, message, identity] : cases) {
    auto got = GetRequiredProperty(properties, key);
    ASSERT_FALSE(got.has_value()) << key;
    EXPECT_EQ(got.error().Message(), message);
    EXPECT_TRUE(errors::Is(got.error(), *identity));
  }
}

}  // namespace
}  // namespace vexmor::actions
