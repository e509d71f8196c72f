/*
 * Builds a small commit in memory as encoded tables and stores it through a block adapter. Records
 * are encoded first, then hashed for the file's id and written as a table, so the id depends on
 * keys and values and not on table bytes. Ranges are built before the metarange, because its
 * records hold their ids. Mistakes in building abort the process, while failures in storing come
 * back as errors.
 */
#include "services/mirroring/storage/range_files_test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include "pkg/block/digest.h"
#include "pkg/block/reader.h"
#include "pkg/catalog/catalog.pb.h"
#include "pkg/graveler/committed/committed.h"
#include "pkg/graveler/committed/committed.pb.h"

namespace vexmor::mirroring::storage::testutil {

namespace {

rocksdb::Options RangeFileOptions() {
  rocksdb::BlockBasedTableOptions table;
  table.format_version = 2;
  table.checksum = rocksdb::kCRC32c;
  table.block_size = 4096;
  rocksdb::Options options;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.compression = rocksdb::kSnappyCompression;
  return options;
}

[[noreturn]] void Abort(const std::string& what) {
  fmt::print(stderr, "range file builder: {}\n", what);
  std::abort();
}

std::string Encode(const graveler::Value& value) {
  std::string out;
  graveler::committed::MarshalValue(out, value);
  return out;
}

// The range id of a content-named file: a digest of its records.
std::string ContentID(const Records& records) {
  block::Hasher hash(block::HashAlgorithm::kSHA256);
  for (const auto& [key, value] : records) {
    // Each part carries its length, so the pair "ab", "c" is hashed as 2ab|1c| and "a", "bc" as
    // 1a|2bc|; without it both would run together as abc.
    for (const std::string* part : {&key, &value}) {
      (void)hash.Update(fmt::format("{}{}|", part->size(), *part));
    }
  }
  return hash.HexSum();
}

}  // namespace

std::string ObjectRecordValue(const Object& object) {
  ::catalog::Entry entry;
  entry.set_address(object.address);
  // The size is the path's length because PutObjects stores the path itself as content; the two
  // must change together.
  entry.set_size(static_cast<int64_t>(object.path.size()));
  entry.set_address_type(static_cast<::catalog::Entry_AddressType>(object.address_type));
  const std::string data = entry.SerializeAsString();
  // The identity is a digest of the serialized entry, so changing the address, size or address
  // type changes it.
  block::Hasher identity(block::HashAlgorithm::kSHA256);
  (void)identity.Update(data);
  return Encode({identity.Sum(), data});
}

std::string RangeRecordValue(const std::string& range_id, const std::vector<Object>& objects) {
  ::committed::RangeData range;
  // An empty list has no front or back, so the keys stay unset and only a count of 0 is written.
  // The ends are the true minimum and maximum only when the objects are sorted by path.
  if (!objects.empty()) {
    range.set_min_key(objects.front().path);
    range.set_max_key(objects.back().path);
  }
  range.set_count(static_cast<int64_t>(objects.size()));
  return Encode({range_id, range.SerializeAsString()});
}

std::string WriteTable(const Records& records) {
  std::string path = (std::filesystem::temp_directory_path() / "range-file-XXXXXX").string();
  // mkstemp replaces the X's in path with a unique name and creates the file. The descriptor is
  // not needed, since the writer opens the file again by name.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) Abort("mkstemp failed");
  ::close(fd);
  rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), RangeFileOptions());
  if (auto s = writer.Open(path); !s.ok()) Abort(s.ToString());
  for (const auto& [key, value] : records) {
    // RocksDB refuses a key that is not greater than the one before, so unsorted or duplicate
    // paths end here.
    if (auto s = writer.Put(key, value); !s.ok()) Abort(fmt::format("put {}: {}", key, s.ToString()));
  }
  // Finish writes the table's index and footer, so the bytes can be read back only after it. It
  // fails for a table with no entries, which means empty records abort.
  if (auto s = writer.Finish(); !s.ok()) Abort(s.ToString());
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::filesystem::remove(path);
  return bytes.str();
}

RangeFile BuildRange(const std::vector<Object>& objects) {
  Records records;
  for (const auto& object : objects) records.emplace_back(object.path, ObjectRecordValue(object));
  return {ContentID(records), WriteTable(records)};
}

CommitFiles BuildCommit(const std::vector<std::vector<Object>>& ranges) {
  CommitFiles commit;
  Records records;
  for (const auto& objects : ranges) {
    if (objects.empty()) Abort("a range holds at least one object");
    commit.ranges.push_back(BuildRange(objects));
    // The key is the range's last path: ranges {a, b} and {c, d} give records keyed b and d.
    // Ranges out of order would therefore be refused when the metarange is written.
    records.emplace_back(objects.back().path, RangeRecordValue(commit.ranges.back().id, objects));
    commit.objects.insert(commit.objects.end(), objects.begin(), objects.end());
  }
  commit.metarange = {ContentID(records), WriteTable(records)};
  return commit;
}

Error PutObject(const Context& ctx, block::Adapter& adapter, const std::string& storage_namespace,
                const std::string& identifier, std::string bytes) {
  // The size is taken before the move below, after which bytes no longer reliably holds the
  // content.
  const auto size = static_cast<int64_t>(bytes.size());
  block::StringReader reader(std::move(bytes));
  auto put = adapter.Put(ctx,
                         {.StorageID = "",
                          .StorageNamespace = storage_namespace,
                          .Identifier = identifier,
                          .IdentifierType = block::IdentifierTypeRelative},
                         size, reader, {});
  return put ? Error{} : put.error();
}

Error PutCommitFiles(const Context& ctx, block::Adapter& adapter, const std::string& storage_namespace,
                     const std::string& metadata_prefix, const CommitFiles& commit) {
  // The pointers refer into commit, which avoids copying file contents and is valid because commit
  // outlives the loop.
  std::vector<const RangeFile*> files{&commit.metarange};
  for (const auto& range : commit.ranges) files.push_back(&range);
  for (const RangeFile* file : files) {
    // The first failure ends the loop, and files already stored stay in place.
    if (Error err = PutObject(ctx, adapter, storage_namespace, metadata_prefix + file->id, file->bytes)) return err;
  }
  return {};
}

Error PutObjects(const Context& ctx, block::Adapter& adapter, const std::string& storage_namespace,
                 const CommitFiles& commit) {
  for (const auto& object : commit.objects) {
    // Objects whose address is not relative are skipped without an error, so a test using them
    // must store them itself.
    if (object.address_type != 1) continue;
    if (Error err = PutObject(ctx, adapter, storage_namespace, object.address, object.path)) return err;
  }
  return {};
}

}  // namespace vexmor::mirroring::storage::testutil
