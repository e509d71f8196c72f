#pragma once
// Metarange and range files for tests, in the layout vexmor servers write: tables written by
// RocksDB's SstFileWriter (an implementation independent of our reader) with format 2, CRC-32C
// and Snappy, whose records carry the graveler value encoding. A range record is keyed by the
// object's path and its value's data is a catalog Entry; a metarange record is keyed by the last
// path of its range and its value's identity is the range's id.

#include <string>
#include <utility>
#include <vector>

#include "pkg/block/adapter.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::mirroring::storage::testutil {

// One object of a commit: its path in the repository and where its bytes are stored.
struct Object {
  std::string path;
  std::string address;
  int address_type = 1;  // RELATIVE
};

using Records = std::vector<std::pair<std::string, std::string>>;

// The encoded value of a range record for the object: identity, then the Entry as data.
std::string ObjectRecordValue(const Object& object);
// The encoded value of a metarange record: the range id as identity, a RangeData as data.
std::string RangeRecordValue(const std::string& range_id, const std::vector<Object>& objects);

// A table holding records, whose keys must increase strictly.
std::string WriteTable(const Records& records);

struct RangeFile {
  std::string id;  // hex SHA-256 of the records, as content-named files are
  std::string bytes;
};
// A range of objects sorted by path.
RangeFile BuildRange(const std::vector<Object>& objects);

struct CommitFiles {
  RangeFile metarange;
  std::vector<RangeFile> ranges;  // in the metarange's order
  // Every object of every range, in the same order.
  std::vector<Object> objects;
};
// A commit whose metarange lists one range per entry of ranges, each sorted by path; the ranges
// must follow each other in path order.
CommitFiles BuildCommit(const std::vector<std::vector<Object>>& ranges);

// Stores bytes as the object identifier (relative) of the storage namespace.
Error PutObject(const Context& ctx, block::Adapter& adapter, const std::string& storage_namespace,
                const std::string& identifier, std::string bytes);
// Stores the metarange and range files under the metadata prefix; objects are left to the caller.
Error PutCommitFiles(const Context& ctx, block::Adapter& adapter, const std::string& storage_namespace,
                     const std::string& metadata_prefix, const CommitFiles& commit);
// Stores the objects of the commit (relative addresses only), each holding its own path as content.
Error PutObjects(const Context& ctx, block::Adapter& adapter, const std::string& storage_namespace,
                 const CommitFiles& commit);

}  // namespace vexmor::mirroring::storage::testutil
