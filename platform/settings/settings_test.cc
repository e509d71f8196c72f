/*
 * Runs YAML texts and environment variables through the whole settings path and checks the
 * resulting record or error text. Load builds a fresh loader for each call, so no file layer
 * carries over from one case to the next. The environment is shared by the process and outranks
 * the file, so variables are set through EnvGuard and last only for a scope.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/settings/decode.h"
#include "platform/settings/loader.h"

namespace vexmor::settings {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string Name;
  int64_t Count = 0;
  template <typename V>
  void Visit(V& v) {
    v("name", Name);
    v("count", Count);
  }
};

// Covers each visitor form. Merged is squashed, so its keys are plain "name" and "count" at the
// top level, while those of Section are "section.name" and "section.count".
struct Record {
  std::string Address;
  std::chrono::nanoseconds Interval{0};
  std::vector<std::string> Outputs;
  std::map<std::string, std::string> Endpoints;
  bool Enabled = false;
  Inner Section;
  std::optional<Inner> Maybe;
  Inner Merged;
  template <typename V>
  void Visit(V& v) {
    v("address", Address);
    v("interval", Interval);
    v("outputs", Outputs);
    v("endpoints", Endpoints);
    v("enabled", Enabled);
    v.Section("section", Section);
    v.Optional("maybe", Maybe);
    v.Squash(Merged);
  }
};

// Keeps the pointer, not a copy, so the name must outlive the guard. The destructor unsets the
// variable and does not restore a value it had before.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~EnvGuard() { unsetenv(name_); }

 private:
  const char* name_;
};

// Keys are registered before decoding because DecodeStrict rejects file keys the loader does not
// know and registers none itself.
Result<Record> Load(std::string_view yaml) {
  Loader loader("TESTAPP");
  RegisterKeys<Record>(loader);
  loader.SetDefault("address", Value::Text("0.0.0.0:1"));
  if (Error err = loader.ReadYAML(yaml)) return Fail(err);
  Record r;
  if (Error err = DecodeStrict(loader, r)) return Fail(err);
  return r;
}

TEST(Settings, PrecedenceEnvironmentThenFileThenDefault) {
  // Empty text is read as an empty map, so the default is the only source left.
  auto r = Load("");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Address, "0.0.0.0:1");
  EXPECT_FALSE(r->Maybe.has_value());

  r = Load("address: from-file\nSection: {Name: n, count: 3}\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Address, "from-file");
  EXPECT_EQ(r->Section.Name, "n");  // keys match without regard to case
  EXPECT_EQ(r->Section.Count, 3);

  EnvGuard env("TESTAPP_ADDRESS", "from-env");
  // Supplies "maybe.count". This single value is enough for Optional to create the record, whose
  // Name stays empty.
  EnvGuard nested("TESTAPP_MAYBE_COUNT", "7");
  EnvGuard empty("TESTAPP_NAME", "");  // set but empty counts as unset
  r = Load("address: from-file\nname: merged\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Address, "from-env");
  ASSERT_TRUE(r->Maybe.has_value());
  EXPECT_EQ(r->Maybe->Count, 7);
  EXPECT_EQ(r->Merged.Name, "merged");
}

TEST(Settings, ValueConversions) {
  struct Case {
    const char* yaml;
    const char* env_interval;  // or null
    std::chrono::nanoseconds interval;
    std::vector<std::string> outputs;
    std::map<std::string, std::string> endpoints;
  };
  // Each row states all three fields, so a value landing in the wrong one fails too. An item
  // splits at its first "=", so us=two=2 gives the key us the value "two=2".
  const Case cases[] = {
      {"interval: 90s", nullptr, 90s, {}, {}},
      {"interval: 0", nullptr, 0ns, {}, {}},  // zero needs no unit
      {"interval: '1m30s'", nullptr, 90s, {}, {}},
      {"", "1h", 1h, {}, {}},
      {"outputs: [\"-\", /tmp/x.log]", nullptr, 0ns, {"-", "/tmp/x.log"}, {}},
      {"outputs: -,=", nullptr, 0ns, {"-,="}, {}},  // a text is not split
      {"endpoints: {eu: one, us: two}", nullptr, 0ns, {}, {{"eu", "one"}, {"us", "two"}}},
      {"endpoints: ' eu = one , us=two=2'", nullptr, 0ns, {}, {{"eu", "one"}, {"us", "two=2"}}},
      {"endpoints: ''", nullptr, 0ns, {}, {}},
  };
  for (const auto& c : cases) {
    std::optional<EnvGuard> env;
    // Built in place, since a temporary guard would unset the variable when destroyed. The
    // optional ends with each pass, so the variable is gone before the next row.
    if (c.env_interval != nullptr) env.emplace("TESTAPP_INTERVAL", c.env_interval);
    auto r = Load(c.yaml);
    ASSERT_TRUE(r.has_value()) << c.yaml << ": " << r.error().Message();
    EXPECT_EQ(r->Interval, c.interval) << c.yaml;
    EXPECT_EQ(r->Outputs, c.outputs) << c.yaml;
    EXPECT_EQ(r->Endpoints, c.endpoints) << c.yaml;
  }
}

TEST(Settings, DecodeFailures) {
  struct Case {
    const char* yaml;
    const char* want;  // part of the error text
  };
  // Columns count from 1: in the first unclosed address, nine characters precede the opening
  // quote, hence column 10. A trailing comma, as in 'us=one,', leaves an empty last item, which
  // has no "=" and fails.
  const Case cases[] = {
      {"adress: x", "invalid keys: adress"},
      {"section: {name: n, colour: red}", "invalid keys: section.colour"},
      {"interval: soon", "'interval'"},
      // A bare number would count nanoseconds; the unit must be written.
      {"interval: 90", "'interval': 90 is a number without a unit"},
      {"interval: -5", "'interval': -5 is a number without a unit"},
      {"section: {count: many}", "'section.count'"},
      {"enabled: maybe", "'enabled'"},
      {"endpoints: 'us=one,eu'", "invalid key-value pair: eu"},
      {"endpoints: 'us=one,'", "invalid key-value pair: "},
      {"[1, 2]", "not a mapping"},
      {"a: [", "yaml"},
      // Quoted values cut off by the end of the file, whatever follows the opening quote.
      {"address: \"unclosed\n", "line 1, column 10: quoted value not closed"},
      {"name: n\naddress: 'unclosed\n", "line 2, column 10: quoted value not closed"},
      {"address: \"esc \\\"\n", "quoted value not closed"},
      {"section: {name: 'it''s\n", "yaml"},
      {"address: a\naddress: b\n", "line 2, column 1: key \"address\" already given"},
      {"section: {name: a, NAME: b}", "key \"NAME\" already given"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.yaml);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.yaml << " -> " << r.error().Message();
  }
  // Quotes that do close, with the escapes of either style inside.
  auto quoted = Load("address: 'it''s'\nname: \"a \\\" b\"\n");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().Message();
  EXPECT_EQ(quoted->Address, "it's");
  EXPECT_EQ(quoted->Merged.Name, "a \" b");

  // A directory opens and reads as nothing; it must not pass for an empty file.
  Loader loader("TESTAPP");
  Error dir = loader.ReadFile(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(dir);
  EXPECT_NE(dir.Message().find("is a directory"), std::string::npos) << dir.Message();

  // Matches the error by value rather than by text, which is what a caller telling this failure
  // apart relies on.
  auto bad_pair = DecodeStringToMap("us=one,eu");
  ASSERT_FALSE(bad_pair.has_value());
  EXPECT_TRUE(errors::Is(bad_pair.error(), ErrInvalidKeyValuePair));
}

TEST(Settings, UnknownKeyOnlyInEnvironmentIsIgnored) {
  // The strict check walks the file layer only, and variables are looked up by registered key, so
  // this one is never read.
  EnvGuard env("TESTAPP_COLOUR", "red");
  auto r = Load("address: a");
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace vexmor::settings
