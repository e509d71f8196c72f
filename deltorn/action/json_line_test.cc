/*
 * Exercises the log-line codec in both directions: text goes through FromJson to an Action, and an
 * Action goes through Json back to text. Expected lines are compared byte for byte, so field
 * order, omitted fields and escapes are all part of what is fixed here. FromJson has three
 * outcomes that the cases keep apart: an error, success without an action, and success with one.
 * The Line and Read helpers unwrap the results for cases that expect success, while cases about
 * errors or missing actions call the codec directly.
 */
#include <gtest/gtest.h>

#include "deltorn/action/action.h"
#include "deltorn/errno/errno.h"

namespace deltorn::action {
namespace {

// Uses EXPECT because ASSERT can only be used in functions returning void. After a failure it
// returns "", so the caller's comparison fails as well and the test goes on.
std::string Line(const Action& a) {
  auto line = Json(a);
  EXPECT_TRUE(line.has_value()) << line.error().Message();
  return line.value_or("");
}

Action Read(std::string_view line) {
  auto a = FromJson(line);
  EXPECT_TRUE(a.has_value()) << line << ": " << a.error().Message();
  EXPECT_TRUE(a.has_value() && a->has_value()) << line;
  return a.value_or(std::nullopt).value_or(Action(DomainMetadata{}));
}

TEST(JsonLine, ActionChosenByFixedOrder) {
  struct Case {
    std::string line;
    size_t index;  // of the Action variant
  };
  // When a line names two actions, neither text order nor variant index settles it: "add" wins
  // though "remove" is written first, and "metaData" (3) wins over "txn" (0).
  const Case cases[] = {
      {R"({"remove":{"path":"r"},"add":{"path":"a"}})", 1},
      {R"({"txn":{"appId":"x"},"metaData":{"id":"m"}})", 3},
      {R"({"commitInfo":{},"protocol":{"minReaderVersion":1}})", 4},
      {R"({"domainMetadata":{"domain":"d"}})", 7},
      {R"({"ADD":{"PATH":"a"}})", 1},  // keys match without regard to case
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.line).index(), c.index) << c.line;
  EXPECT_EQ(std::get<AddFile>(Read(R"({"add":{"PATH":"a"}})")).Path, "a");
}

TEST(JsonLine, NoActionWithoutError) {
  // An empty object, an unknown key, a known key holding null and a bare null all decode
  // successfully, with the inner optional left empty.
  for (std::string_view line : {"{}", R"({"sidecar":{"path":"x"}})", R"({"add":null})", "null"}) {
    auto a = FromJson(line);
    ASSERT_TRUE(a.has_value()) << line << ": " << a.error().Message();
    EXPECT_FALSE(a->has_value()) << line;
  }
}

TEST(JsonLine, WritesFieldsInOrderWithOmission) {
  AddFile add;
  add.Path = "p<1>&";
  // Inserted as b, a and expected as a, b, because map keys are written ascending. The empty Tags
  // must vanish, while BaseRowId 0 must stay.
  add.PartitionValues = PartitionMap{{"b", "2"}, {"a", ""}};
  add.Size = 3;
  add.ModificationTime = 4;
  add.Tags = StringMap{};
  add.BaseRowId = 0;
  EXPECT_EQ(Line(add), R"({"add":{"path":"p\u003c1\u003e\u0026","dataChange":false,"partitionValues":{"a":"","b":"2"},)"
                       R"("size":3,"modificationTime":4,"baseRowId":0}})");

  // With no timestamp passed, the removal still carries one. Its value is not known beforehand, so
  // the expected line is built from the record itself. In that format string {{ stands for one
  // brace, and the lone {} takes the timestamp.
  RemoveFile rm = add.RemoveWithTimestamp(std::nullopt, std::nullopt);
  EXPECT_TRUE(rm.DataChange);
  ASSERT_TRUE(rm.DeletionTimestamp.has_value());
  EXPECT_EQ(Line(rm), fmt::format(R"({{"remove":{{"path":"p\u003c1\u003e\u0026","dataChange":true,)"
                                  R"("deletionTimestamp":{},"partitionValues":null}}}})",
                                  *rm.DeletionTimestamp));

  SetTransaction txn{"app\u2028", 7, std::nullopt};
  EXPECT_EQ(Line(txn), R"({"txn":{"appId":"app\u2028","version":7}})");

  // The empty writer feature list must leave no key behind, while the filled reader list appears.
  Protocol p{3, 7, std::vector<std::string>{"deletionVectors"}, std::vector<std::string>{}};
  EXPECT_EQ(Line(p),
            R"({"protocol":{"minReaderVersion":3,"minWriterVersion":7,"readerFeatures":["deletionVectors"]}})");

  EXPECT_EQ(Line(AddCDCFile{"c", true, std::nullopt, 1, std::nullopt}),
            R"({"cdc":{"path":"c","dataChange":true,"partitionValues":null,"size":1,"tags":null}})");
}

TEST(JsonLine, CommitInfoWritesPresentOptionalsEvenWhenEmpty) {
  CommitInfo ci;
  // Timestamp is a plain integer, so its 0 is omitted; the optional fields set below to "" and
  // false must appear.
  ci.Timestamp = 0;
  ci.IsolationLevel = "";
  ci.IsBlindAppend = false;
  ci.EngineInfo = "";
  ci.Operation = "WRITE";
  ci.OperationParameters = JsonMap{{"mode", "Append"}, {"n", 1.5}, {"list", nlohmann::json::array({1, "x"})}};
  EXPECT_EQ(Line(ci),
            R"({"commitInfo":{"operation":"WRITE","operationParameters":{"list":[1,"x"],"mode":"Append","n":1.5},)"
            R"("isolationLevel":"","isBlindAppend":false,"engineInfo":""}})");
  // The other fields stay set, so the refusal comes from the NaN alone. The error must match
  // ErrJsonMarshal, not merely exist.
  ci.OperationParameters = JsonMap{{"bad", std::nan("")}};
  auto refused = Json(ci);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(vexmor::errors::Is(refused.error(), err::ErrJsonMarshal));
}

// A null partition value is not the empty text: both are written back as they were read.
TEST(JsonLine, NullPartitionValueStaysNull) {
  const auto add =
      std::get<AddFile>(Read(R"({"add":{"path":"x","partitionValues":{"d":null,"e":""},"size":1,"tags":{"t":null}}})"));
  EXPECT_EQ(add.PartitionValues, (PartitionMap{{"d", std::nullopt}, {"e", ""}}));
  // Searches for a fragment because the rest of the line does not matter here.
  EXPECT_NE(Line(add).find(R"("partitionValues":{"d":null,"e":""})"), std::string::npos);
  EXPECT_EQ(add.Tags, (StringMap{{"t", ""}}));  // other maps keep reading null as the empty text
}

TEST(JsonLine, RoundTripsEveryRecord) {
  // Each line is already in the writer's own form, with its field order and no omittable empties,
  // or it could not come back identical. Edge values are mixed in: a size of -1, an offset of 0, a
  // null createdTime and an empty notebook object.
  const std::string lines[] = {
      R"({"add":{"path":"a","dataChange":true,"partitionValues":{},"size":-1,"modificationTime":9,"stats":"{}",)"
      R"("tags":{"t":"v"},"deletionVector":{"storageType":"u","pathOrInlineDv":"ab","offset":0,"sizeInBytes":4,)"
      R"("cardinality":2},"baseRowId":1,"defaultRowCommitVersion":2}})",
      R"({"remove":{"path":"r","dataChange":false,"deletionTimestamp":0,"extendedFileMetadata":true,)"
      R"("partitionValues":{"p":"1"},"size":0,"tags":{"a":"b"},"stats":"s"}})",
      R"({"metaData":{"id":"i","name":"n","format":{"provider":"parquet","options":{}},"schemaString":"",)"
      R"("partitionColumns":["p"],"configuration":{"k":"v"},"createdTime":null}})",
      R"({"commitInfo":{"version":3,"timestamp":5,"userId":"u","operation":"WRITE","job":{"jobId":"j"},)"
      R"("notebook":{},"readVersion":2,"operationMetrics":{"m":"1"},"txnId":"t"}})",
      R"({"domainMetadata":{"domain":"d","configuration":"{}","removed":true}})",
      R"({"txn":{"appId":"a","version":-1,"lastUpdated":0}})",
  };
  for (const auto& line : lines) EXPECT_EQ(Line(Read(line)), line);
}

// Other writers leave blank lines in commit files; they hold no action.
TEST(JsonLine, BlankLinesHoldNoAction) {
  for (const std::string line : {"", " ", "\t \r"}) {
    auto a = FromJson(line);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_FALSE(*a);
  }
}

TEST(JsonLine, HostileLinesAreErrors) {
  // Tests nesting twice: 100000 brackets as the whole line, and 5000 under operationParameters,
  // where a reader accepts any kind of value.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_in_add =
      R"({"commitInfo":{"operationParameters":{"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}}}";
  // The numbers sit just past a limit or are of the wrong form: 18446744073709551615 fits uint64
  // but not int64, 2147483648 is one above the int32 maximum, and 1.5 is no integer. The last line
  // holds a byte that is not valid UTF-8.
  const std::string lines[] = {
      "{",
      "[1]",
      R"({"add":{"path":"a"}} trailing)",
      R"({"add":5})",
      R"({"add":{"size":"12"}})",
      R"({"add":{"size":1.5}})",
      R"({"add":{"size":99999999999999999999}})",
      R"({"add":{"size":18446744073709551615}})",
      R"({"protocol":{"minReaderVersion":2147483648}})",
      R"({"add":{"partitionValues":{"a":1}}})",
      R"({"add":{"partitionValues":[]}})",
      R"({"metaData":{"partitionColumns":[1]}})",
      R"({"commitInfo":{"operationParameters":{"x":1e400}}})",
      R"({"add":{"dataChange":"true"}})",
      deep,
      deep_in_add,
      "{\"add\":{\"path\":\"\xff\"}}",
  };
  for (const auto& line : lines) {
    auto a = FromJson(line);
    // Prints only the first 80 characters, as one of the lines is 200000 long.
    ASSERT_FALSE(a.has_value()) << line.substr(0, 80);
    EXPECT_TRUE(vexmor::errors::Is(a.error(), err::ErrJsonUnmarshal)) << a.error().Message();
    EXPECT_TRUE(a.error().Message().ends_with(": json unmarshal error")) << a.error().Message();
  }
}

TEST(JsonLine, OperationParametersReadAsGenericValues) {
  const auto ci = std::get<CommitInfo>(Read(R"({"commitInfo":{"operationParameters":{"n":2,"o":{"z":[true,null]}}}})"));
  ASSERT_TRUE(ci.OperationParameters.has_value());
  // The text says 2, an integer, but generic values hold numbers as doubles.
  EXPECT_TRUE(ci.OperationParameters->at("n").is_number_float());
  EXPECT_EQ(ci.OperationParameters->at("o"), nlohmann::json::parse(R"({"z":[true,null]})"));
}

TEST(JsonLine, MapToStringStopsAtFirstFailure) {
  CommitInfo bad;
  bad.OperationParameters = JsonMap{{"x", INFINITY}};
  auto ok = UtilFnMapToString({Action(SetTransaction{"a", 1, {}}), Action(DomainMetadata{"d", "", false})});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
  // The first action alone would encode; the infinity in the second makes the whole call fail.
  EXPECT_FALSE(UtilFnMapToString({Action(SetTransaction{}), Action(bad)}).has_value());
}

}  // namespace
}  // namespace deltorn::action
