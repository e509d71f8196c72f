#pragma once
// The record layer of metarange and range files: what a record is, how its value splits into an
// identity and data, and the iteration and writing interfaces the range files are used through.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/graveler/graveler.h"
#include "platform/errors/errors.h"

namespace vexmor::graveler::committed {

// A repository's storage namespace.
using Namespace = std::string;
// One metarange or range file within a namespace (possibly behind a path prefix).
using ID = std::string;
// Selects one of several object stores; empty when there is one.
using StorageID = std::string;
// The user key of a record.
using Key = std::string;
// The encoded value of a record (see UnmarshalValue).
using Value = std::string;

struct Record {
  Key key;
  Value value;
  friend bool operator==(const Record&, const Record&) = default;
};

// Every failure to split a record value wraps this value.
inline const Error ErrBadValueBytes = errors::New("bad bytes format for graveler.Value");

// Splits an encoded record value: a zigzag varint length and that many identity bytes, then the
// same for the data. Bytes after the data are ignored. A length cut short by the end of the input
// reads as 0. Failures: "identity field: %w" or "data field: %w" around the split's own error,
// which wraps ErrBadValueBytes.
Result<graveler::Value> UnmarshalValue(std::string_view encoded);
// The same into value, whose buffers are reused: a walk over many records decodes them without
// allocating once the buffers have grown. On failure value is left unspecified.
Error UnmarshalValue(std::string_view encoded, graveler::Value& value);

// The inverse of UnmarshalValue, appended to dst.
void MarshalValue(std::string& dst, const graveler::Value& value);

// Iteration over the records of one file, in key order.
//
// A fresh iterator is before the first record. Calling order: any sequence of SeekGE and Next,
// Value after each Next that returned true, Err once Next returned false, Close at the end.
class ValueIterator {
 public:
  virtual ~ValueIterator() = default;

  // Releases the iterator and its file. Any error met there is kept for Err. A second Close does
  // nothing.
  virtual void Close() = 0;
  // The error that stopped the iteration; empty at a clean end.
  virtual Error Err() const = 0;
  // Moves to the next record (after SeekGE: to the record sought) and reports whether there is one.
  virtual bool Next() = 0;
  // Positions the iterator so that the following Next reports the first record whose key is not
  // less than key. Value is null until that Next.
  virtual void SeekGE(std::string_view key) = 0;
  // The current record, or null when there is none (fresh, right after SeekGE, exhausted, failed).
  // The record is owned by the iterator and stays valid until the next SeekGE, Next or Close; a
  // caller that keeps it copies it.
  virtual const Record* Value() const = 0;
};

// Range-cutting settings of the range and metarange builders.
struct Params {
  uint64_t MinRangeSizeBytes = 0;
  uint64_t MaxRangeSizeBytes = 0;
  double RangeSizeEntriesRaggedness = 0;
  int MaxUploaders = 0;  // not used by writers
};

struct WriteResult {
  ID RangeID;
  Key First;
  Key Last;
  int64_t Count = 0;
  uint64_t EstimatedRangeSizeBytes = 0;
};

// Writes one metarange or range file.
//
// Calling order: WriteRecord with strictly increasing keys, interleaved with SetMetadata,
// GetApproximateSize and ShouldBreakAtKey; then exactly one of Close or Abort. Abort after a
// successful Close does nothing. One thread per writer.
class RangeWriter {
 public:
  virtual ~RangeWriter() = default;

  // Discards the file.
  virtual Error Abort() = 0;
  // Finishes the file, names it by its content and stores it.
  virtual Result<WriteResult> Close() = 0;
  // The size of the file written so far, estimated; it never decreases.
  virtual uint64_t GetApproximateSize() const = 0;
  // Sets one metadata entry; it reaches the file's name and properties at Close.
  virtual void SetMetadata(std::string key, std::string value) = 0;
  // Whether the current range should end before key.
  virtual bool ShouldBreakAtKey(std::string_view key, const Params& params) const = 0;
  // Adds one record; record.value is already an encoded value. A key not greater than the previous
  // one is refused and leaves the writer as it was.
  virtual Error WriteRecord(const Record& record) = 0;
};

}  // namespace vexmor::graveler::committed
