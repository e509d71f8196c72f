/*
 * Checks template resolution on three levels: the scanner and masking with a map in place of the
 * environment, the access rules of EnvironmentVariableGetter with real process variables, and the
 * walk through nested arguments. The cases keep apart two outcomes that are easily confused, a
 * variable that is missing, which fails, and one that resolves to an empty text, which succeeds.
 */
#include "pkg/actions/secure_string.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace vexmor::actions {
namespace {

using lua::util::List;
using lua::util::Map;
using lua::util::Value;

// Has no access rules: a name is either in vars or missing, so failures here come from the
// scanner's handling of nullopt and not from settings.
struct MapGetter : EnvGetter {
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> Lookup(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

TEST(NewSecureString, ResolvesTemplates) {
  MapGetter env;
  // "B.C" shows that a name may itself contain a dot, and "E" that an empty value is not a missing
  // one.
  env.vars = {{"A", "alpha"}, {"B.C", "dotted"}, {"E", ""}};
  struct Case {
    const char* text;
    const char* val;  // nullptr when the text fails
    bool secret;
    const char* error = "";
  };
  const Case cases[] = {
      {"plain {text}", "plain {text}", false},
      {"x{{ ENV.A }}y", "xalphay", true},
      {"{{ENV.A}}-{{ ENV.B.C}}", "alpha-dotted", true},
      {"{{ ENV.E }}", "", true},
      {"{{{ ENV.A }}}", "{alpha}", true},
      // A template ends at the first closing braces and never spans a line end.
      {"{{ ENV.A }} }}", "alpha }}", true},
      {"{{ ENV.A\n}}", "{{ ENV.A\n}}", false},
      {"{{ ENV.MISSING }} {{ ENV.ALSO_MISSING }} {{ ENV.A }}", nullptr, false, "MISSING not found: missing env var"},
  };
  for (const auto& c : cases) {
    auto got = NewSecureString(c.text, env);
    if (c.val == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Two variables of the last case are missing, but the message names the first alone.
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(errors::Is(got.error(), ErrMissingEnvVar));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->val(), c.val) << c.text;
    EXPECT_EQ(got->secret(), c.secret) << c.text;
    // Holds for the empty value of "E" as well: the mask has a fixed length and tells nothing
    // about what it hides.
    EXPECT_EQ(got->String(), c.secret ? "*******" : c.val) << c.text;
  }
}

TEST(EnvironmentVariableGetter, ReadsOnlyWhatTheSettingsAllow) {
  ::setenv("REPLICATION_HOOK_TEST_VAR", "value", 1);
  ::setenv("OTHER_HOOK_TEST_VAR", "other", 1);
  const EnvironmentVariableGetter disabled(false, "");
  const EnvironmentVariableGetter prefixed(true, "REPLICATION");
  const EnvironmentVariableGetter open(true, "");
  // Folds value and error message into one text, so both outcomes compare in a single line.
  auto resolve = [](const EnvGetter& g, const char* text) {
    auto s = NewSecureString(text, g);
    return s ? s->val() : s.error().Message();
  };
  EXPECT_EQ(resolve(disabled, "{{ ENV.REPLICATION_HOOK_TEST_VAR }}"), "");
  // The template came to nothing, yet the text counts as secret because it contained one.
  EXPECT_TRUE(NewSecureString("{{ ENV.REPLICATION_HOOK_TEST_VAR }}", disabled)->secret());
  EXPECT_EQ(resolve(prefixed, "{{ ENV.REPLICATION_HOOK_TEST_VAR }}"), "value");
  // The variable is set, but its name lacks the prefix, so it reads as empty. The unset name below
  // has the prefix, is really looked up, and therefore fails.
  EXPECT_EQ(resolve(prefixed, "{{ ENV.OTHER_HOOK_TEST_VAR }}"), "");
  EXPECT_EQ(resolve(prefixed, "{{ ENV.REPLICATION_HOOK_TEST_UNSET }}"),
            "REPLICATION_HOOK_TEST_UNSET not found: missing env var");
  EXPECT_EQ(resolve(open, "{{ ENV.OTHER_HOOK_TEST_VAR }}"), "other");
  ::unsetenv("REPLICATION_HOOK_TEST_VAR");
  ::unsetenv("OTHER_HOOK_TEST_VAR");
}

TEST(DescendArgs, ResolvesEveryTextAtAnyDepth) {
  MapGetter env;
  env.vars = {{"A", "alpha"}};
  // Puts a template directly in a map, in a list, and in a map inside that list, next to a number
  // and a plain text that must come through unchanged.
  Value args(Map{{"s", "{{ ENV.A }}"}, {"n", 1.0}, {"l", List{"x", "{{ ENV.A }}", Value(Map{{"k", "{{ ENV.A }}"}})}}});
  ASSERT_FALSE(DescendArgs(args, env));
  EXPECT_EQ(args, Value(Map{{"s", "alpha"}, {"n", 1.0}, {"l", List{"x", "alpha", Value(Map{{"k", "alpha"}})}}}));

  // The first failure ends the walk, even when later elements would succeed.
  Value failing(List{"{{ ENV.MISSING }}", "{{ ENV.A }}"});
  Error err = DescendArgs(failing, env);
  // Names the variable without the context of its place in the list, since DescendArgs passes
  // errors on unwrapped.
  EXPECT_EQ(err.Message(), "MISSING not found: missing env var");
}

}  // namespace
}  // namespace vexmor::actions
