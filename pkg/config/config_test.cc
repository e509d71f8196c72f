/*
 * Checks how secrets are rendered, how a text setting becomes a list of strings, and how optional
 * database sections come into being during decoding. The first three tests call the config types
 * and functions directly. The last goes through a settings loader: keys are registered from a
 * struct's Visit, a default and a YAML document are added, and the result is decoded into that
 * struct.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>

namespace vexmor::config {
namespace {

TEST(SecureString, NeverPrintsItsValue) {
  SecureString empty;
  SecureString set("hunter2");
  EXPECT_EQ(set.String(), "[SECRET]");
  EXPECT_EQ(empty.String(), "[SECRET]");
  EXPECT_EQ(set.MarshalText(), "[SECRET]");
  // Unlike String, MarshalText leaves an unset secret empty, so marshalled output still tells
  // unset from set.
  EXPECT_EQ(empty.MarshalText(), "");
  EXPECT_EQ(set.SecureValue(), "hunter2");
}

TEST(MaskSecret, DigestPrefixOrEmpty) {
  // Expected digests computed with sha256sum.
  EXPECT_EQ(MaskSecret(""), "<empty>");
  EXPECT_EQ(MaskSecret("AKIAEXAMPLE"), "sha256:caae15ff");
  EXPECT_EQ(MaskSecret("abc"), "sha256:ba7816bf");
}

TEST(Strings, TextSplitsAtEveryComma) {
  Strings s;
  ASSERT_FALSE(DecodeValue(settings::Value::Text("a, b,,c"), s));
  EXPECT_EQ(s.values, (std::vector<std::string>{"a", " b", "", "c"}));
  // Decoding into the same s replaces the four earlier elements, and empty text gives one empty
  // element rather than an empty list.
  ASSERT_FALSE(DecodeValue(settings::Value::Text(""), s));
  EXPECT_EQ(s.values, (std::vector<std::string>{""}));
  // A list is taken element by element, so the comma inside its one text does not split it.
  ASSERT_FALSE(DecodeValue(settings::Value::List({settings::Value::Text("x,y")}), s));
  EXPECT_EQ(s.values, (std::vector<std::string>{"x,y"}));
}

struct WithSecrets {
  Database db;
  template <typename V>
  void Visit(V& v) {
    v.Section("db", db);
  }
};

TEST(Database, SectionsStayAbsentUntilAKeyHasAValue) {
  settings::Loader loader("CONFIGTEST");
  settings::RegisterKeys<WithSecrets>(loader);
  loader.SetDefault("db.dynamodb.scan_limit", settings::Value::Plain("1000"));
  ASSERT_FALSE(loader.ReadYAML("db: {type: postgres, postgres: {connection_string: 'postgres://u:p@h/db'}}"));
  WithSecrets r;
  ASSERT_FALSE(settings::DecodeStrict(loader, r));
  EXPECT_EQ(r.db.Type, "postgres");
  ASSERT_TRUE(r.db.Postgres.has_value());
  EXPECT_EQ(r.db.Postgres->ConnectionString.SecureValue(), "postgres://u:p@h/db");
  ASSERT_TRUE(r.db.DynamoDB.has_value());  // present through its default
  EXPECT_EQ(r.db.DynamoDB->ScanLimit, 1000);
  EXPECT_FALSE(r.db.Local.has_value());
  EXPECT_FALSE(r.db.Redis.has_value());
}

}  // namespace
}  // namespace vexmor::config
