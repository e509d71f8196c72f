/*
 * Runs the checkpoint writer and reader end to end against a directory on the local disk. The
 * fixture gives a test its own directory and an opener that returns one bucket over it, while a
 * snapshot of plain values supplies the state to write. Tests then read the files back as actions,
 * compare them with what hyparquet decodes, or check which files a failure leaves behind. That
 * last point matters because "_last_checkpoint" may appear only after a finished checkpoint whose
 * file count matches the snapshot.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/checkpoint/checkpoint_reader.h"
#include "deltorn/checkpoint/checkpoint_writer.h"
#include "deltorn/errno/errno.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/testing.h"
#include "test/peer/peer.h"

namespace deltorn::checkpoint {
namespace {

namespace fs = std::filesystem;
using vexmor::Fail;

// Binary mode keeps the Parquet bytes unchanged. A file that cannot be opened gives an empty
// string, not an error, so check that it exists where the difference matters.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A log directory on the local disk: objects appear whole when their writer closes.
class DirBucket final : public Bucket {
 public:
  explicit DirBucket(fs::path dir) : dir_(std::move(dir)) {}
  Result<bool> Exists(std::string_view key) override { return fs::exists(dir_ / key); }
  Result<std::unique_ptr<vexmor::parquet::Source>> NewReader(std::string_view key) override {
    // Checked before Slurp, which would turn a missing file into an empty one and lose the
    // not-found error that the read test expects word for word.
    if (!fs::exists(dir_ / key)) return Fail(vexmor::errors::Errorf("blob (key \"{}\") not found", key));
    return std::make_unique<vexmor::parquet::MemorySource>(Slurp(dir_ / key));
  }
  // The bytes gather in memory and reach the disk only in Close, so a writer destroyed before that
  // leaves no file. ARowBreakingTheSchemaLeavesNoFile depends on this.
  Result<std::unique_ptr<BlobWriter>> NewWriter(std::string_view key) override {
    struct Writer final : BlobWriter {
      fs::path path;
      std::string data;
      Error Write(std::string_view d) override {
        data.append(d);
        return {};
      }
      Error Close() override {
        // The stream is a temporary, destroyed at the end of the statement, so the bytes are
        // flushed before Close returns and the next read finds the whole file.
        std::ofstream(path, std::ios::binary) << data;
        return {};
      }
    };
    auto w = std::make_unique<Writer>();
    w->path = dir_ / key;
    return std::unique_ptr<BlobWriter>(std::move(w));
  }

 private:
  fs::path dir_;
};

// Opening the stream truncates the file, so a write replaces what was there whatever the overwrite
// argument says. The line feed after each line is why the expected "_last_checkpoint" text ends in
// one.
class DirLines final : public LineWriter {
 public:
  explicit DirLines(fs::path dir) : dir_(std::move(dir)) {}
  Error Write(std::string_view name, const std::vector<std::string>& lines, bool) override {
    std::ofstream out(dir_ / name, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
    return {};
  }

 private:
  fs::path dir_;
};

// The snapshot state a checkpoint is written from, as plain values.
struct FixedSnapshot final : CheckpointSnapshot {
  // Decides the file name: 30 padded to twenty digits is the start of kName, so the two must
  // change together.
  int64_t version = 30;
  action::Protocol protocol{1, 2, std::nullopt, std::nullopt};
  action::Metadata metadata;
  std::vector<action::SetTransaction> txns;
  std::vector<action::AddFile> adds;
  std::vector<action::RemoveFile> removes;
  // Kept apart from adds so that a test can make the count disagree with the listed files, which
  // checkpointWriter must notice.
  std::optional<int64_t> num_files;  // adds.size() when unset

  int64_t Version() const override { return version; }
  Result<action::Protocol> GetProtocol() override { return protocol; }
  Result<action::Metadata> GetMetadata() override { return metadata; }
  Result<std::vector<action::SetTransaction>> SetTransactions() override { return txns; }
  Result<std::vector<action::AddFile>> AllFiles() override { return adds; }
  Result<std::vector<action::RemoveFile>> Tombstones() override { return removes; }
  Result<int64_t> NumOfFiles() override { return num_files.value_or(static_cast<int64_t>(adds.size())); }
};

// Gives one metadata, one protocol, one transaction, two adds and one remove, so a checkpoint of
// it has six rows. The tests rely on these positions: the adds are rows 3 and 4 and the remove is
// row 5, counted from 0.
FixedSnapshot SampleSnapshot() {
  FixedSnapshot s;
  s.metadata.ID = "table";
  s.metadata.Format.Proviver = "parquet";
  s.metadata.SchemaString =
      R"({"type":"struct","fields":[{"name":"p","type":"string","nullable":true,"metadata":{}}]})";
  s.metadata.PartitionColumns = std::vector<std::string>{"p"};
  s.metadata.Configuration = action::StringMap{{"delta.checkpointInterval", "10"}};
  s.txns = {{"app", 3, 1000}};
  // The two adds differ in path, size and time, so swapped rows show up: i = 1 gives
  // "p=1/f.parquet", size 101 and modification time 5001.
  for (int i = 0; i < 2; ++i) {
    s.adds.push_back({.Path = "p=" + std::to_string(i) + "/f.parquet",
                      .DataChange = true,
                      .PartitionValues = action::PartitionMap{{"p", std::to_string(i)}},
                      .Size = 100 + i,
                      .ModificationTime = 5000 + i,
                      .Stats = R"({"numRecords":2})"});
  }
  // The second file has rows deleted by a vector, row ids, and a null partition value.
  s.adds[1].PartitionValues = action::PartitionMap{{"p", std::nullopt}};
  // This vector has an offset and the one of the remove below has none, so both the present and
  // the absent form of that optional field get written.
  s.adds[1].DeletionVector = action::DeletionVector{"u", "ab^-aqEH.-t@S}K{vb[*k^", 1, 36, 2};
  s.adds[1].BaseRowId = 40;
  s.adds[1].DefaultRowCommitVersion = 29;
  // The schema requires the deletion timestamp, so it has to be set here; one test clears it to
  // provoke a refused row.
  s.removes = {{.Path = "p=0/old.parquet",
                .DataChange = true,
                .DeletionTimestamp = 4000,
                .ExtendedFileMetadata = true,
                .PartitionValues = action::PartitionMap{{"p", "0"}},
                .Size = 7,
                .DeletionVector = action::DeletionVector{"p", "s3://b/dv.bin", std::nullopt, 20, 1}}};
  return s;
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("checkpoint_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run under the same name could still hold a checkpoint, and
    // the writer would then fail with ErrFileAlreadyExists.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    bucket_ = std::make_shared<DirBucket>(dir_);
    // Returns the same bucket on each call, so a reader opened later sees what the writer stored.
    // The check inside proves that the log path reaches the opener unchanged. The lambda captures
    // the fixture and must not outlive it.
    open_ = [this](std::string_view path) -> Result<std::shared_ptr<Bucket>> {
      EXPECT_EQ(path, "file:///table/_delta_log/");
      return bucket_;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The returned Error tests true when it holds a failure, so ASSERT_FALSE on the result asserts
  // success. The line writer can be a local because the store is used only during the call.
  Error Checkpoint(CheckpointSnapshot& snapshot) {
    DirLines lines(dir_);
    return checkpoint("file:///table/_delta_log/", lines, snapshot, open_);
  }

  // Every action of the file in order; fails the test on any error but the end.
  std::vector<std::optional<action::Action>> ReadAll(const std::string& name, const BucketOpener& open) {
    auto reader = newCheckpointReader("file:///table/_delta_log/", open);
    // EXPECT is used throughout because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(reader);
    auto it = (*reader)->Read(name);
    EXPECT_TRUE(it) << it.error().Message();
    std::vector<std::optional<action::Action>> out;
    while (true) {
      auto a = (*it)->Next();
      // Any error ends the loop, so the two checks below are what tells a normal end from a file
      // that broke off halfway.
      if (!a) {
        // The end is the Parquet reader's and the iterators' at once.
        EXPECT_TRUE(vexmor::errors::Is(a.error(), vexmor::parquet::ErrEndOfFile)) << a.error().Message();
        EXPECT_TRUE(iter::IsEOF(a.error()));
        break;
      }
      // A row that holds no action arrives as an empty optional and is kept, so indexes into the
      // result are row numbers in the file.
      out.push_back(std::move(*a));
    }
    EXPECT_FALSE((*it)->Close());
    return out;
  }

  fs::path dir_;
  std::shared_ptr<DirBucket> bucket_;
  BucketOpener open_;
};

constexpr const char* kName = "00000000000000000030.checkpoint.parquet";

TEST_F(CheckpointTest, WritesRowsInOrderAndPointsLastCheckpointAtThem) {
  FixedSnapshot s = SampleSnapshot();
  ASSERT_FALSE(Checkpoint(s));
  // The size counts rows of every kind, not just adds: 1 metadata + 1 protocol + 1 transaction + 2
  // adds + 1 remove = 6.
  EXPECT_EQ(Slurp(dir_ / "_last_checkpoint"), "{\"version\":30,\"size\":6}\n");

  auto actions = ReadAll(kName, open_);
  // This is the order in which extractActions emits the rows; the comparison below goes by
  // position.
  std::vector<action::Action> want = {s.metadata, s.protocol, s.txns[0], s.adds[0], s.adds[1], s.removes[0]};
  ASSERT_EQ(actions.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(actions[i]);
    EXPECT_EQ(action::Json(*actions[i]).value(), action::Json(want[i]).value()) << i;
  }
}

// Reading the file with a second implementation catches an encoding mistake that this library's
// own writer and reader would share and so hide from a round trip.
TEST_F(CheckpointTest, HyparquetReadsOurCheckpointWithTheSameValues) {
  if (!vexmor::parquet::testing::HyparquetInstalled())
    VEXMOR_SKIP_WITHOUT_PEER() << "hyparquet is not installed: run scripts/test";
  FixedSnapshot s = SampleSnapshot();
  ASSERT_FALSE(Checkpoint(s));
  auto schema = vexmor::parquet::ParseSchemaDefinition(kSingleActionSchema);
  ASSERT_TRUE(schema);
  // The wanted values come from marshalling the actions directly, without going through the file,
  // and must be listed in file order because the arrays are compared element by element.
  nlohmann::json want = nlohmann::json::array();
  for (const auto& a :
       std::vector<action::Action>{s.metadata, s.protocol, s.txns[0], s.adds[0], s.adds[1], s.removes[0]}) {
    vexmor::parquet::Row row;
    ASSERT_FALSE(MarshalParquet(action::Wrap(a), &row));
    want.push_back(vexmor::parquet::testing::ToJson(vexmor::parquet::Value{row}, schema->Root(), true));
  }
  auto got = vexmor::parquet::testing::ReadWithHyparquet((dir_ / kName).string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // The deletion vectors and row ids, named and valued as the other reader sees them.
  EXPECT_EQ((*got)[4]["add"]["deletionVector"],
            nlohmann::json::parse(R"({"storageType":"u",)"
                                  R"("pathOrInlineDv":"ab^-aqEH.-t@S}K{vb[*k^",)"
                                  R"("offset":1,"sizeInBytes":36,"cardinality":2})"));
  EXPECT_EQ((*got)[4]["add"]["baseRowId"], 40);
  EXPECT_EQ((*got)[4]["add"]["defaultRowCommitVersion"], 29);
  // The sample's vector for the remove has no offset, so the key has to be missing here too.
  EXPECT_EQ((*got)[5]["remove"]["deletionVector"],
            nlohmann::json::parse(
                R"({"storageType":"p","pathOrInlineDv":"s3://b/dv.bin","sizeInBytes":20,"cardinality":1})"));
  // and typed as other Delta writers type them.
  auto file = vexmor::parquet::FileReader::Open(std::make_unique<vexmor::parquet::MemorySource>(Slurp(dir_ / kName)));
  ASSERT_TRUE(file);
  // Keyed by dotted column path, such as "add.deletionVector.offset", so the same expectations can
  // run for both the add and the remove group.
  std::map<std::string, vexmor::parquet::PhysicalType> types;
  for (const auto& c : (*file)->GetSchema().Columns()) types[c.DottedPath()] = *c.Leaf().type;
  for (const char* kind : {"add", "remove"}) {
    const std::string dv = std::string(kind) + ".deletionVector.";
    EXPECT_EQ(types[dv + "storageType"], vexmor::parquet::PhysicalType::kByteArray);
    EXPECT_EQ(types[dv + "pathOrInlineDv"], vexmor::parquet::PhysicalType::kByteArray);
    EXPECT_EQ(types[dv + "offset"], vexmor::parquet::PhysicalType::kInt32);
    EXPECT_EQ(types[dv + "sizeInBytes"], vexmor::parquet::PhysicalType::kInt32);
    EXPECT_EQ(types[dv + "cardinality"], vexmor::parquet::PhysicalType::kInt64);
    EXPECT_EQ(types[std::string(kind) + ".baseRowId"], vexmor::parquet::PhysicalType::kInt64);
    EXPECT_EQ(types[std::string(kind) + ".defaultRowCommitVersion"], vexmor::parquet::PhysicalType::kInt64);
  }
}

TEST_F(CheckpointTest, ExistingCheckpointIsNotOverwritten) {
  FixedSnapshot s = SampleSnapshot();
  ASSERT_FALSE(Checkpoint(s));
  std::string file = Slurp(dir_ / kName), last = Slurp(dir_ / "_last_checkpoint");
  // With one add fewer, a second write would produce different bytes, so the unchanged file below
  // proves that nothing was written over it.
  s.adds.pop_back();
  Error err = Checkpoint(s);
  EXPECT_TRUE(vexmor::errors::Is(err, err::ErrFileAlreadyExists));
  // Wrapping puts the added text first and the wrapped error after it, here the file name and then
  // the text of ErrFileAlreadyExists.
  EXPECT_EQ(err.Message(), std::string(kName) + ": file already exists");
  EXPECT_EQ(Slurp(dir_ / kName), file);
  EXPECT_EQ(Slurp(dir_ / "_last_checkpoint"), last);
}

TEST_F(CheckpointTest, StateMismatchKeepsTheFileButNotTheCheckpointPointer) {
  FixedSnapshot s = SampleSnapshot();
  // The snapshot lists two adds but claims five files. The count is compared only after the
  // Parquet file has been closed, which is why that file remains while the pointer is not written.
  s.num_files = 5;
  Error err = Checkpoint(s);
  EXPECT_TRUE(vexmor::errors::Is(err, err::ErrIllegalState));
  EXPECT_EQ(err.Message(), "State of the checkpoint doesn't match that of the snapshot.: illegal state");
  EXPECT_TRUE(fs::exists(dir_ / kName));
  EXPECT_FALSE(fs::exists(dir_ / "_last_checkpoint"));
}

TEST_F(CheckpointTest, ARowBreakingTheSchemaLeavesNoFile) {
  FixedSnapshot s = SampleSnapshot();
  // Marshalling accepts a remove without a timestamp; the Parquet file writer refuses it. By then
  // five rows have been written, but the blob is not closed, so no file appears.
  s.removes[0].DeletionTimestamp.reset();
  Error err = Checkpoint(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "local parquet writer writing: row does not match the schema: required field remove.deletionTimestamp is "
            "missing");
  EXPECT_FALSE(fs::exists(dir_ / kName));
  EXPECT_FALSE(fs::exists(dir_ / "_last_checkpoint"));
}

TEST_F(CheckpointTest, WriterThatCannotOpenItsBucket) {
  FixedSnapshot s = SampleSnapshot();
  DirLines lines(dir_);
  // The opener fails before the snapshot is asked for anything. Its message must follow the prefix
  // unchanged.
  Error err = checkpoint("gs://b/t/_delta_log/", lines, s, [](std::string_view) -> Result<std::shared_ptr<Bucket>> {
    return Fail(vexmor::errors::New("no opener for scheme gs"));
  });
  EXPECT_EQ(err.Message(), "can not new ParquetActionWriter: no opener for scheme gs");
}

TEST_F(CheckpointTest, OtherWritersCheckpointReadsWithDeletionVectorsAndExtraColumns) {
  fs::copy_file(fs::path(VEXMOR_SOURCE_ROOT) / "deltorn/checkpoint/testdata/other_writer.checkpoint.parquet",
                dir_ / "00000000000000000009.checkpoint.parquet");
  auto actions = ReadAll("00000000000000000009.checkpoint.parquet", open_);
  // The rows are, by position, metadata, protocol, transaction, two adds, remove, domain metadata
  // and commit info. std::get throws if one of them holds another kind.
  ASSERT_EQ(actions.size(), 8u);
  const auto& add = std::get<action::AddFile>(*actions[3]);
  ASSERT_TRUE(add.DeletionVector);
  EXPECT_EQ(*add.DeletionVector, (action::DeletionVector{"u", "ab^-aqEH.-t@S}K{vb[*k^", 1, 36, 2}));
  EXPECT_EQ(add.BaseRowId, 10);
  EXPECT_EQ(add.DefaultRowCommitVersion, 2);
  EXPECT_EQ(add.PartitionValues, (action::PartitionMap{{"p", "a"}}));
  const auto& plain_add = std::get<action::AddFile>(*actions[4]);
  // A missing deletion vector must read as absent, not as a vector with empty fields, which would
  // claim that rows were deleted.
  EXPECT_FALSE(plain_add.DeletionVector);
  EXPECT_EQ(plain_add.Tags, (action::StringMap{{"INSERTION_TIME", "1"}}));
  const auto& remove = std::get<action::RemoveFile>(*actions[5]);
  EXPECT_EQ(remove.Stats, R"({"numRecords":1})");
  EXPECT_EQ(remove.DeletionTimestamp, 1700000003000);
  EXPECT_EQ(std::get<action::DomainMetadata>(*actions[6]),
            (action::DomainMetadata{"delta.rowTracking", R"({"rowIdHighWaterMark":12})", false}));
  const auto& info = std::get<action::CommitInfo>(*actions[7]);
  EXPECT_EQ(info.Tags, (action::StringMap{{"t", "x"}}));
  EXPECT_EQ(info.Version, 9);
  const auto& meta = std::get<action::Metadata>(*actions[0]);
  EXPECT_EQ(meta.PartitionColumns, (std::vector<std::string>{"p"}));
  EXPECT_FALSE(meta.Format.Options);  // an empty options group reads as absent
  const auto& protocol = std::get<action::Protocol>(*actions[1]);
  EXPECT_EQ(protocol.WriterFeatures, (std::vector<std::string>{"deletionVectors", "domainMetadata"}));
  EXPECT_EQ(std::get<action::SetTransaction>(*actions[2]), (action::SetTransaction{"app", 4, 1700000000500}));
}

TEST_F(CheckpointTest, ReadRefusesFilesThatAreNotParquetAndNamesOutsideTheLog) {
  // The name is that of a checkpoint but the content is JSON text, so the failure has to come from
  // the content.
  std::ofstream(dir_ / "00000000000000000001.checkpoint.parquet") << "{\"add\":{}}\n";
  auto reader = newCheckpointReader("file:///table/_delta_log/", open_);
  ASSERT_TRUE(reader);
  auto it = (*reader)->Read("00000000000000000001.checkpoint.parquet");
  ASSERT_FALSE(it);
  EXPECT_TRUE(vexmor::errors::Is(it.error(), vexmor::parquet::ErrCorrupt)) << it.error().Message();
  auto missing = (*reader)->Read("00000000000000000002.checkpoint.parquet");
  ASSERT_FALSE(missing);
  // The bucket's own not-found error must come through without a prefix.
  EXPECT_EQ(missing.error().Message(), "blob (key \"00000000000000000002.checkpoint.parquet\") not found");
  // A name that climbs out of the log directory must fail, although a file of that base name does
  // exist inside the directory.
  EXPECT_FALSE((*reader)->Read("../00000000000000000001.checkpoint.parquet"));
}

}  // namespace
}  // namespace deltorn::checkpoint
