// JSON forms of the API records: field order, what is left out, how answers are read, and the
// additional-properties records.

#include <gtest/gtest.h>

#include "pkg/api/apigen/apigen.h"
#include "pkg/api/apiruntime/json.h"

namespace vexmor::api::apigen {
namespace {

// Unwraps the encoded result so that tests can compare plain text; it suits only records that are
// expected to encode.
template <typename T>
std::string Encode(const T& v) {
  return apiruntime::EncodeBody(v).value();
}

// Hands back the result unopened, so that tests can also assert a failure. T appears only in the
// return type and must be named by the caller.
template <typename T>
Result<T> Decode(std::string_view json) {
  return apiruntime::DecodeJSON<T>(json);
}

TEST(Records, RequestBodiesWriteRequiredFieldsAndPresentOptionalOnes) {
  CreateRepositoryJSONRequestBody repo{
      .DefaultBranch = "main", .Name = "r1", .ReadOnly = false, .StorageNamespace = "s"};
  EXPECT_EQ(Encode(repo), R"({"default_branch":"main","name":"r1","read_only":false,"storage_namespace":"s"})");
  EXPECT_EQ(Encode(CreateRepositoryJSONRequestBody{}), R"({"name":"","storage_namespace":""})");

  EXPECT_EQ(Encode(CreateBranchJSONRequestBody{.Force = false, .Hidden = false, .Name = "b", .Source = "main"}),
            R"({"force":false,"hidden":false,"name":"b","source":"main"})");

  // Parents is required but can be unset, which writes null; the empty list assigned further down
  // writes [] instead. The optional metadata is left out until it is set.
  CreateCommitRecordJSONRequestBody commit;
  EXPECT_EQ(Encode(commit),
            R"({"commit_id":"","committer":"","creation_date":0,"generation":0,"message":"","metarange_id":"",)"
            R"("parents":null,"version":0})");
  commit.Parents = std::vector<std::string>{};
  commit.Metadata = CommitRecordCreation_Metadata{};
  // Searching for one unbroken fragment checks the order of the neighbouring keys as well as their
  // values.
  EXPECT_NE(Encode(commit).find(R"("metadata":{},"metarange_id":"","parents":[])"), std::string::npos)
      << Encode(commit);

  EXPECT_EQ(Encode(SetRepositoryMetadataJSONRequestBody{}), R"({"metadata":{}})");
}

TEST(Records, AnswersIgnoreUnknownKeysAndTreatNullAsAbsent) {
  auto commit = Decode<Commit>(
      R"({"committer":"c","creation_date":5,"id":"x","message":"m","meta_range_id":"mr","parents":null,"more":{}})");
  ASSERT_TRUE(commit) << commit.error().Message();
  EXPECT_FALSE(commit->Generation);
  EXPECT_FALSE(commit->Version);
  EXPECT_FALSE(commit->Parents);
  // Answers spell this key meta_range_id, while the commit record request above writes
  // metarange_id; the two must not be unified.
  EXPECT_EQ(commit->MetaRangeId, "mr");

  auto page = Decode<CommitList>(
      R"({"pagination":{"has_more":true,"max_per_page":2,"next_offset":"c2","results":2},)"
      R"("results":[{"id":"c1","parents":["p"],"generation":7,"metadata":{"a":"1"}},{"id":"c2","parents":[]}]})");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->Pagination.HasMore);
  EXPECT_EQ(page->Pagination.NextOffset, "c2");
  ASSERT_EQ(page->Results->size(), 2u);
  EXPECT_EQ((*page->Results)[0].Generation, 7);
  EXPECT_EQ((*page->Results)[0].Metadata->Get("a"), std::optional<std::string>("1"));
  // An empty list is present and empty, unlike the null parents above, which leave the field
  // unset.
  EXPECT_EQ((*page->Results)[1].Parents, std::vector<std::string>{});

  auto repo = Decode<Repository>(R"({"ID":"r1","Storage_Namespace":"s","storage_namespace":"exact"})");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->Id, "r1") << "a key matches its field without regard to case";
  EXPECT_EQ(repo->StorageNamespace, "exact") << "an exact match wins";
}

TEST(Records, ValuesOfTheWrongKindFailTheDecode) {
  // Missing members do not fail a decode, so each object here fails through its one bad value. The
  // last three inputs are a list instead of an object, an empty text and an unfinished object.
  for (const char* bad : {R"({"creation_date":"yesterday"})", R"({"creation_date":1.5})", R"({"read_only":"true"})",
                          R"({"metadata":{"a":1}})", R"({"id":["r1"]})", R"([])", "", "{"}) {
    EXPECT_FALSE(Decode<Repository>(bad)) << bad;
  }
  // The number is 2^63, one more than a signed 64-bit integer can hold; its negative, on the next
  // line, is the smallest that fits.
  EXPECT_FALSE(Decode<Ref>(R"({"creation_date":9223372036854775808})")) << "out of range";
  EXPECT_TRUE(Decode<Ref>(R"({"creation_date":-9223372036854775808})"));
}

// UnmarshalJSON returns an error that tests true when set, so ASSERT_FALSE here means that reading
// succeeded.
TEST(AdditionalProperties, UnmarshalJSON) {
  RepositoryMetadata m;
  m.Set("old", "x");
  ASSERT_FALSE(m.UnmarshalJSON("{}"));
  EXPECT_EQ(m.Get("old"), std::optional<std::string>("x")) << "an empty object leaves the record as it was";
  ASSERT_FALSE(m.UnmarshalJSON("null"));
  EXPECT_EQ(m.AdditionalProperties->size(), 1u);

  // An object with entries replaces the map instead of merging into it: "old" is gone afterwards.
  // A null value is kept as an empty string under its key.
  ASSERT_FALSE(m.UnmarshalJSON(R"({"a":"1","b":null})"));
  EXPECT_EQ(*m.AdditionalProperties, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));

  const ::vexmor::Error err = m.UnmarshalJSON(R"({"a":1})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error unmarshaling field a: ")) << err.Message();
  EXPECT_FALSE(m.UnmarshalJSON(R"(["a"])").Message().empty());
  EXPECT_FALSE(m.UnmarshalJSON("not json").Message().empty());

  RepositoryMetadata fresh;
  ASSERT_FALSE(fresh.UnmarshalJSON("{}"));
  EXPECT_FALSE(fresh.AdditionalProperties) << "read from {} it has no map";
}

TEST(AdditionalProperties, MarshalJSONGetAndSet) {
  Commit_Metadata m;
  // Without a map the record still encodes as {}, and Get finds nothing; the first Set creates the
  // map.
  EXPECT_EQ(m.MarshalJSON().value(), "{}");
  EXPECT_EQ(m.Get("a"), std::nullopt);
  m.Set("b", "2");
  m.Set("a", "1");
  // Setting a key again overwrites its value, so "b" ends as "3" and appears once.
  m.Set("b", "3");
  EXPECT_EQ(m.MarshalJSON().value(), R"({"a":"1","b":"3"})");
  EXPECT_EQ(m.Get("b"), std::optional<std::string>("3"));
  EXPECT_EQ(m.Get("c"), std::nullopt);

  auto inside = Decode<Repository>(R"({"metadata":{}})");
  ASSERT_TRUE(inside);
  // Presence has two levels: {} makes the metadata record present, while the map within it stays
  // unset.
  ASSERT_TRUE(inside->Metadata);
  EXPECT_FALSE(inside->Metadata->AdditionalProperties);
}

}  // namespace
}  // namespace vexmor::api::apigen
