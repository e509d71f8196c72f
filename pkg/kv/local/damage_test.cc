// A database directory whose files were damaged on disk, or lost some of them, must not open as if
// nothing happened: it is refused with an error naming the directory, and left exactly as it was,
// unless recovery was asked for, and then it opens with what can still be read and says so.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include "pkg/kv/local/local.h"
#include "pkg/kv/local/test_util.h"
#include "pkg/logging/capture_test_util.h"

namespace vexmor::kv::local {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100;

// Leaves the entries in the log only, as a process that ended without closing the store would.
void FillLogOnly(const std::string& dir) {
  rocksdb::DB* raw = nullptr;
  rocksdb::Options options;
  options.create_if_missing = true;
  options.avoid_flush_during_shutdown = true;
  ASSERT_TRUE(rocksdb::DB::Open(options, dir, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  for (int n = 0; n < kEntries; ++n) {
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), fmt::format("mirrors/m{:03d}", n), std::string(200, 'v')).ok());
  }
  ASSERT_TRUE(db->Close().ok());
}

// Through the store, closed as the service closes it.
void Fill(const std::string& dir) {
  auto store = Driver().Open({}, LocalConfig(dir));
  ASSERT_TRUE(store) << store.error().Message();
  for (int n = 0; n < kEntries; ++n) {
    ASSERT_FALSE((*store)->Set({}, "mirrors", fmt::format("m{:03d}", n), std::string(200, 'v')));
  }
  (*store)->Close();
}

// Moves what the log holds into a table file, with the engine used directly.
void FlushToTable(const std::string& dir) {
  rocksdb::DB* raw = nullptr;
  rocksdb::Options options;
  ASSERT_TRUE(rocksdb::DB::Open(options, dir, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
  ASSERT_TRUE(db->Close().ok());
}

fs::path OnlyFileWithExtension(const std::string& dir, const std::string& ext) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ext && fs::file_size(entry.path()) > 0) found = entry.path();
  }
  return found;
}

void FlipByteInMiddle(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>(fs::file_size(file) / 2);
  f.seekg(at);
  char c = 0;
  f.get(c);
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x5a));
}

void CutInHalf(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

int CountEntries(kv::Store& store) {
  auto it = store.Scan({}, "mirrors", {});
  EXPECT_TRUE(it) << it.error().Message();
  int n = 0;
  while ((*it)->Next()) ++n;
  EXPECT_FALSE((*it)->Err());
  (*it)->Close();
  return n;
}

// Every file of the directory with its whole content.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    out[fs::relative(entry.path(), dir).string()] = content.str();
  }
  return out;
}

void RemoveLogs(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".log") fs::remove(entry.path());
  }
}

void CutManifest(const std::string& dir, uintmax_t size) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("MANIFEST-")) {
      ASSERT_GT(fs::file_size(entry.path()), size);
      fs::resize_file(entry.path(), size);
    }
  }
}

// The forms of damage that the engine, left to itself, opens as an empty or shorter database,
// deleting the tables it no longer knows of. Each is refused on every attempt and the directory
// stays byte for byte as it was; recovery then opens it with what the files still hold.
TEST(LocalDamage, IncompleteDatabaseIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    void (*make)(const std::string& dir);
    int recoverable;  // entries that recovery gets back
  };
  const Case cases[] = {
      {"CURRENT deleted",
       [](const std::string& dir) {
         Fill(dir);
         fs::remove(fs::path(dir) / "CURRENT");
       },
       kEntries},
      {"file list cut to 97 bytes",
       [](const std::string& dir) {
         Fill(dir);
         CutManifest(dir, 97);
       },
       kEntries},
      {"file list cut to 150 bytes",
       [](const std::string& dir) {
         Fill(dir);
         CutManifest(dir, 150);
       },
       kEntries},
      {"log deleted after the writer was killed",
       [](const std::string& dir) {
         FillLogOnly(dir);
         RemoveLogs(dir);
       },
       0},
      {"log deleted after a kill that followed a clean session",
       [](const std::string& dir) {
         Fill(dir);
         FillLogOnly(dir);
         RemoveLogs(dir);
       },
       kEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.path());
    if (HasFailure()) return;
    const auto before = Contents(dir.path());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = Driver().Open({}, LocalConfig(dir.path()));
      ASSERT_FALSE(refused) << "attempt " << attempt << " opened a damaged database";
      EXPECT_NE(refused.error().Message().find(dir.path() + " is damaged"), std::string::npos)
          << refused.error().Message();
      EXPECT_EQ(Contents(dir.path()), before) << "attempt " << attempt << " changed the directory";
    }

    auto config = LocalConfig(dir.path());
    config.local->recover_damaged = true;
    auto recovered = Driver().Open({}, config);
    ASSERT_TRUE(recovered) << recovered.error().Message();
    EXPECT_EQ(CountEntries(**recovered), c.recoverable);
    (*recovered)->Close();
    // What recovery wrote is a whole database again.
    auto reopened = Driver().Open({}, LocalConfig(dir.path()));
    ASSERT_TRUE(reopened) << reopened.error().Message();
    EXPECT_EQ(CountEntries(**reopened), c.recoverable);
    (*reopened)->Close();
  }
}

// What a crash during a flush leaves: the entries in the log, and beside it the table the flush
// wrote, which the file list never came to name. Made from a copy of the directory, flushed apart
// (by the store, or by the engine used directly), whose new table is put back into the original.
void LeaveUnnamedFlushOutput(const std::string& dir, bool through_store) {
  FillLogOnly(dir);
  TempDir copy;
  fs::copy(dir, copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (through_store) {
    auto store = Driver().Open({}, LocalConfig(copy.path()));
    ASSERT_TRUE(store) << store.error().Message();
    (*store)->Close();
  } else {
    FlushToTable(copy.path());
  }
  const fs::path table = OnlyFileWithExtension(copy.path(), ".sst");
  ASSERT_FALSE(table.empty());
  ASSERT_FALSE(fs::exists(fs::path(dir) / table.filename()));
  fs::copy_file(table, fs::path(dir) / table.filename());
}

// A table the file list does not name is harmless when it holds only entries of the logs that
// are still there, as the output of a flush cut short does: the store opens whole. One that does
// not say which entries it holds (written by another program) is refused like a file list that
// lost its tables (above), whose tables hold entries that are nowhere else.
TEST(LocalDamage, UnnamedFlushOutputIsHarmless) {
  for (const bool through_store : {true, false}) {
    SCOPED_TRACE(through_store ? "written by the store" : "written by another program");
    TempDir dir;
    LeaveUnnamedFlushOutput(dir.path(), through_store);
    if (HasFailure()) return;
    if (!through_store) {
      const auto before = Contents(dir.path());
      auto refused = Driver().Open({}, LocalConfig(dir.path()));
      ASSERT_FALSE(refused) << "opened a table of unknown entries";
      EXPECT_NE(refused.error().Message().find("is not in its file list"), std::string::npos)
          << refused.error().Message();
      EXPECT_EQ(Contents(dir.path()), before);
      continue;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto store = Driver().Open({}, LocalConfig(dir.path()));
      ASSERT_TRUE(store) << "attempt " << attempt << ": " << store.error().Message();
      EXPECT_EQ(CountEntries(**store), kEntries);
      (*store)->Close();
    }
  }
}

// Only a directory without any of the engine's files is a new database: missing, empty, or
// holding something else (the lost+found of a fresh volume), which is left alone.
TEST(LocalDamage, DirectoryWithoutDatabaseFilesIsNew) {
  TempDir dir;
  const std::string missing = dir.path() + "/a/b";
  const std::string foreign = dir.path() + "/volume";
  fs::create_directories(fs::path(foreign) / "lost+found");
  { std::ofstream(fs::path(foreign) / "README") << "kept"; }
  for (const std::string& path : {missing, foreign}) {
    SCOPED_TRACE(path);
    auto store = Driver().Open({}, LocalConfig(path));
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_FALSE((*store)->Set({}, "mirrors", "m", "v"));
    (*store)->Close();
    store = Driver().Open({}, LocalConfig(path));
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(CountEntries(**store), 1);
    (*store)->Close();
  }
  EXPECT_EQ(Contents(foreign).at("README"), "kept");
  EXPECT_TRUE(fs::is_directory(fs::path(foreign) / "lost+found"));
}

TEST(LocalDamage, DamagedFilesAreRefusedUnlessRecoveryIsChosen) {
  struct Case {
    const char* name;
    bool flush;  // damage a table file rather than the log
    void (*damage)(const fs::path&);
  };
  const Case cases[] = {
      {"flipped byte in the log", false, FlipByteInMiddle},
      {"flipped byte in a table file", true, FlipByteInMiddle},
      {"table file cut in half", true, CutInHalf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FillLogOnly(dir.path());
    if (c.flush) FlushToTable(dir.path());
    const fs::path victim = OnlyFileWithExtension(dir.path(), c.flush ? ".sst" : ".log");
    ASSERT_FALSE(victim.empty());
    c.damage(victim);

    auto refused = Driver().Open({}, LocalConfig(dir.path()));
    ASSERT_FALSE(refused) << "a damaged database opened";
    EXPECT_NE(refused.error().Message().find(dir.path()), std::string::npos) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("is damaged"), std::string::npos) << refused.error().Message();

    // A refused open leaves nothing behind: the next attempt meets the same damage.
    EXPECT_FALSE(Driver().Open({}, LocalConfig(dir.path())));

    logging::testutil::CapturedLines logs("warning", "text");
    auto config = LocalConfig(dir.path());
    config.local->recover_damaged = true;
    auto recovered = Driver().Open({}, config);
    ASSERT_TRUE(recovered) << recovered.error().Message();
    EXPECT_LT(CountEntries(**recovered), kEntries);
    std::string logged;
    for (const auto& line : logs.Capture().Lines()) logged += line + "\n";
    EXPECT_NE(logged.find("Repairing damaged local database"), std::string::npos) << logged;
    EXPECT_NE(logged.find(dir.path()), std::string::npos) << logged;
    (*recovered)->Close();
  }
}

// A log cut short at its end cannot be told from a crash during its last write, so it is read up
// to the cut. After a clean close the entries are in table files and the log holds nothing of them.
TEST(LocalDamage, CleanCloseLeavesNothingToLoseInTheLog) {
  TempDir dir;
  Fill(dir.path());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".log") CutInHalf(entry.path());
  }
  auto store = Driver().Open({}, LocalConfig(dir.path()));
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(CountEntries(**store), kEntries);
  (*store)->Close();
}

// A table damaged under an open store: the engine's iterator stops at the damaged block just as it
// stops at the end, and the scan must say which it was. The entries before the damage come back,
// then an error (without the directory's path), which stays on later steps.
TEST(LocalDamage, TableDamagedWhileOpenFailsTheScanWithAnError) {
  constexpr int kTableEntries = 400;
  TempDir dir;
  {
    auto store = Driver().Open({}, LocalConfig(dir.path()));
    ASSERT_TRUE(store) << store.error().Message();
    // Values that do not compress, so that the table spans many blocks and its middle is entries.
    uint64_t state = 0x9e3779b97f4a7c15;
    for (int n = 0; n < kTableEntries; ++n) {
      std::string value(300, '\0');
      for (char& c : value) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
      }
      ASSERT_FALSE((*store)->Set({}, "mirrors", fmt::format("m{:03d}", n), value));
    }
    (*store)->Close();
  }
  auto store = Driver().Open({}, LocalConfig(dir.path()));
  ASSERT_TRUE(store) << store.error().Message();
  const fs::path table = OnlyFileWithExtension(dir.path(), ".sst");
  ASSERT_FALSE(table.empty());
  FlipByteInMiddle(table);

  auto it = (*store)->Scan({}, "mirrors", {});
  ASSERT_TRUE(it) << it.error().Message();
  int n = 0;
  while ((*it)->Next()) ++n;
  EXPECT_GT(n, 0);
  EXPECT_LT(n, kTableEntries);
  const Error err = (*it)->Err();
  ASSERT_TRUE(err) << "the scan ended early without an error after " << n << " entries";
  EXPECT_EQ(err.Message().find(dir.path()), std::string::npos) << err.Message();
  EXPECT_FALSE((*it)->Next());
  EXPECT_TRUE((*it)->Err()) << "the error was lost by a later step";
  (*it)->SeekGE("");
  EXPECT_FALSE((*it)->Next()) << "a seek revived a failed iterator";
  EXPECT_TRUE((*it)->Err());
  (*it)->Close();
  (*store)->Close();
}

TEST(LocalDamage, UndamagedDatabaseReopensWhole) {
  TempDir dir;
  FillLogOnly(dir.path());
  auto store = Driver().Open({}, LocalConfig(dir.path()));
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(CountEntries(**store), kEntries);
  (*store)->Close();
  FlushToTable(dir.path());
  store = Driver().Open({}, LocalConfig(dir.path()));
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(CountEntries(**store), kEntries);
  (*store)->Close();
}

}  // namespace
}  // namespace vexmor::kv::local
