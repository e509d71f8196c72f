/*
 * Runs the checker against real commit files in a temporary directory. The fixture holds one
 * mutable transaction description; Check writes a winning commit of version 1, loads it through
 * newConflictChecker and returns the first conflict. Tests change the description between calls,
 * so later expectations in a test depend on the steps before them, while the commit itself is
 * replaced each time.
 */
#include "deltorn/conflict_checker.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/errno/errno.h"

namespace deltorn::conflict_checker_test {
namespace {

namespace errors = vexmor::errors;
using action::Action;

action::AddFile Add(std::string path, action::PartitionMap partition = {}) {
  action::AddFile a;
  a.Path = std::move(path);
  a.DataChange = true;
  a.PartitionValues = std::move(partition);
  return a;
}
action::RemoveFile Remove(std::string path) { return Add(std::move(path)).RemoveWithTimestamp(1, true); }
action::Protocol Protocol(int reader, int writer, std::vector<std::string> reader_features = {}) {
  action::Protocol p;
  p.MinReaderVersion = reader;
  p.MinWriterVersion = writer;
  if (!reader_features.empty()) p.ReaderFeatures = reader_features;
  return p;
}
action::SetTransaction Txn(std::string app) { return {std::move(app), 1, std::nullopt}; }

types::ExpressionPtr True() {
  return std::make_shared<types::Literal>(types::Value(true), types::PrimitiveByName("boolean"));
}

// Each test starts from a table partitioned by p, an empty log directory and a transaction that
// has read nothing and stages only commit info.
class ConflictTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / fmt::format("conflicts-{}", ::getpid())).string();
    // The name depends only on the process, so tests in one process share the directory and
    // leftovers must go first.
    std::filesystem::remove_all(dir_);
    // logPath stays empty, since the store is already rooted at the log directory and Check writes
    // bare file names.
    info.logStore = *store::New("file://" + dir_ + "/_delta_log/", nullptr);
    info.metadata = action::DefaultMetadata();
    info.metadata.SchemaString =
        R"({"type":"struct","fields":[{"name":"p","type":"string","nullable":true,"metadata":{}},)"
        R"({"name":"v","type":"long","nullable":true,"metadata":{}}]})";
    info.metadata.PartitionColumns = std::vector<std::string>{"p"};
    info.actions.push_back(action::CommitInfo{});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the winning commit of version 1 and checks the transaction against it.
  Error Check(const std::vector<Action>& winning, isolation::Level level = isolation::Level::Serializable) {
    auto lines = action::UtilFnMapToString(winning);
    EXPECT_TRUE(lines);
    // Overwriting is on because a test may call Check several times for the same version.
    EXPECT_FALSE(info.logStore->Write(fmt::format("{:020d}.json", 1), iter::NewSliceIter(*lines), true));
    auto checker = newConflictChecker(info, 1, level);
    if (!checker) return checker.error();
    return checker->checkConflicts();
  }

  currentTransactionInfo info;
  std::string dir_;
};

TEST_F(ConflictTest, BlindAppendsConflictOnlyWithSerializableReaders) {
  const std::vector<Action> appended = {action::CommitInfo{}, Add("p=a/f1.parquet", {{"p", "a"}})};
  EXPECT_FALSE(Check(appended));  // read nothing
  info.readPredicates.push_back(True());
  // This flag plays no part for appends; the predicate added above is what conflicts.
  info.readWholeTable = true;
  EXPECT_FALSE(Check(appended, isolation::Level::SnapshotIsolation));
  Error e = Check(appended);
  EXPECT_TRUE(errors::Is(e, err::ErrConcurrentModification));
  EXPECT_EQ(e.Message(),
            "Files were added to partition [p=a] by a concurrent update. Please try the operation again.: concurrent "
            "modification");
}

TEST_F(ConflictTest, PartitionPredicateDecidesPerFile) {
  auto p = *types::NewColumn("p", types::PrimitiveByName("string"));
  // p = "b", read through the partition row of each added file.
  struct PIsSet final : types::Expression {
    explicit PIsSet(types::ExpressionPtr col) : col_(std::move(col)) {}
    std::vector<types::ExpressionPtr> Children() const override { return {col_}; }
    types::DataTypePtr DataType() const override { return types::PrimitiveByName("boolean"); }
    Result<types::Value> Eval(const types::RowRecord& row) const override {
      auto v = col_->Eval(row);
      if (!v) return v;
      // A null partition value yields false instead of reaching std::get, which would throw on a
      // value that holds no string.
      return types::Value(!v->IsNull() && std::get<std::string>(v->v) == "b");
    }
    std::vector<std::string> References() const override { return {"p"}; }
    std::string String() const override { return "p = b"; }
    types::ExpressionPtr col_;
  };
  info.readPredicates.push_back(std::make_shared<PIsSet>(p));
  // Only the partition value matters to the predicate: "a" makes it false and "b" makes it true.
  EXPECT_FALSE(Check({Add("p=a/f.parquet", {{"p", "a"}})}));
  EXPECT_TRUE(errors::Is(Check({Add("p=b/f.parquet", {{"p", "b"}})}), err::ErrConcurrentModification));
}

TEST_F(ConflictTest, MetadataAndProtocol) {
  EXPECT_EQ(Check({action::DefaultMetadata()}).Message(), "metadata changed: concurrent modification");
  EXPECT_EQ(Check({Protocol(2, 2)}).Message(), "invalid protocol version");
  EXPECT_EQ(Check({Protocol(1, 3)}).Message(), "invalid protocol version");
  EXPECT_EQ(Check({Protocol(3, 2, {"columnMapping"})}).Message(), "unsupported reader feature: columnMapping");
  // Passes although the winner changed the protocol, because the transaction stages none yet.
  EXPECT_FALSE(Check({Protocol(3, 2, {"deletionVectors"})}));
  // With a protocol of its own staged, the transaction now conflicts with the same winning commit.
  // SameAs holds because the base error comes back unwrapped.
  info.actions.push_back(Protocol(1, 2));
  Error e = Check({Protocol(3, 2, {"deletionVectors"})});
  EXPECT_TRUE(e.SameAs(err::ErrConcurrentModification)) << errors::Text(e);
}

TEST_F(ConflictTest, Deletions) {
  info.readFiles = {Add("a"), Add("b")};
  EXPECT_EQ(Check({Remove("x"), Remove("b"), Remove("a")}).Message(),
            err::ConcurrentDeleteRead("a").Message());  // the last read file removed, in file order
  info.readFiles.clear();
  EXPECT_FALSE(Check({Remove("x")}));
  info.readWholeTable = true;
  // No read file matches now, so the whole-table rule applies and names the first removal, x.
  EXPECT_EQ(Check({Remove("x"), Remove("y")}).Message(), err::ConcurrentDeleteRead("x").Message());
  // The read checks must stay silent for the delete-delete check to be reached; of x and y, only y
  // is removed by both sides.
  info.readWholeTable = false;
  info.actions.push_back(Remove("y"));
  Error e = Check({Remove("x"), Remove("y")});
  EXPECT_EQ(e.Message(), err::ConcurrentDeleteDelete("y").Message());
  EXPECT_TRUE(e.Message().starts_with(
      "This transaction attempted to delete one or more files that were deleted (for example y)"));
}

TEST_F(ConflictTest, ApplicationTransactions) {
  EXPECT_FALSE(Check({Txn("app")}));
  info.readAppIds.insert("app");
  // The first entry has an unrelated id, so the check must look past it.
  Error e = Check({Txn("other"), Txn("app")});
  ASSERT_NE(errors::As<err::ConcurrentTransactionError>(e), nullptr);
  EXPECT_EQ(e.Message(), "");
}

TEST_F(ConflictTest, UnreadableWinningCommit) {
  // Version 7 was never written, so the store's read error must come through newConflictChecker.
  auto missing = newConflictChecker(info, 7, isolation::Level::Serializable);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), err::ErrFileNotFound));
  ASSERT_FALSE(
      info.logStore->Write(fmt::format("{:020d}.json", 2), iter::NewSliceIter<std::string>({"{}", "not json"}), true));
  // The first line decodes without error; the second fails and its text leads the message.
  auto bad = newConflictChecker(info, 2, isolation::Level::Serializable);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("mapping value not json: ")) << bad.error().Message();
  EXPECT_TRUE(errors::Is(bad.error(), err::ErrJsonUnmarshal));
}

}  // namespace
}  // namespace deltorn::conflict_checker_test
