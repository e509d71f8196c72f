#pragma once
// The partitioned, ordered key-value store behind every record that is not a file, and the iterator
// over one partition. Every driver implements exactly these contracts.
//
// Data model. Partition keys, keys and values are byte strings (std::string / std::string_view may
// hold any bytes, zero included). Within a partition keys are ordered by unsigned bytewise
// comparison, so a proper prefix sorts before its extensions. Partition keys and keys are never
// empty. A value may be empty but must be present: writes take std::optional, and std::nullopt
// (absent) is refused while "" (empty) is stored as an empty value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace vexmor::kv {

// ---- Error values, tested by identity (errors::Is) through any wrapping. ----

inline const Error ErrKeyNotFound = errors::New("not found");
inline const Error ErrPredicateFailed = errors::New("predicate failed");
inline const Error ErrMissingPartitionKey = errors::New("missing partition key");
inline const Error ErrMissingKey = errors::New("missing key");
inline const Error ErrMissingValue = errors::New("missing value");
inline const Error ErrClosedEntries = errors::New("closed entries");
inline const Error ErrConnectFailed = errors::New("connect failed");
inline const Error ErrDriverConfiguration = errors::New("driver configuration");
inline const Error ErrSetupFailed = errors::New("setup failed");
inline const Error ErrUnknownDriver = errors::New("unknown driver");
inline const Error ErrSlowDown = errors::New("slow down");
inline const Error ErrBatchSizeTooBig = errors::New("batch size too big");
inline const Error ErrInvalidPredicateType = errors::New("invalid type");
inline const Error ErrPatternAlreadyRegistered = errors::New("pattern already registered");

// ---- Predicates of conditional writes. ----

enum class Precond { kConditionalExists };
// The key must exist, whatever its value.
inline constexpr Precond ConditionalExists = Precond::kConditionalExists;
inline std::string_view String(Precond) { return "ConditionalExists"; }

// What a conditional write requires of the stored key. Callers treat it as opaque: they pass the
// predicate returned by Get back unchanged. Three forms:
//   none              SetIf: the key must be absent.       DeleteIf: never holds.
//   ConditionalExists the key must be present.
//   bytes             the key must be present in the state the bytes stand for (for every driver
//                     but Cosmos DB: its value equals the bytes; Cosmos DB: its ETag does).
class Predicate {
 public:
  Predicate() = default;              // none
  Predicate(Precond p) : form_(p) {}  // NOLINT: implicit so ConditionalExists reads naturally
  static Predicate Bytes(std::string bytes) {
    Predicate p;
    p.form_ = std::move(bytes);
    return p;
  }

  bool IsNone() const { return std::holds_alternative<std::monostate>(form_); }
  bool IsConditionalExists() const { return std::holds_alternative<Precond>(form_); }
  // The bytes of a byte-string predicate, else null.
  const std::string* AsBytes() const { return std::get_if<std::string>(&form_); }

  friend bool operator==(const Predicate&, const Predicate&) = default;

 private:
  std::variant<std::monostate, Precond, std::string> form_;
};

// ---- Records. ----

struct Entry {
  std::string partition_key{};
  std::string key{};
  std::string value{};
  friend bool operator==(const Entry&, const Entry&) = default;
};

// "Entry{nil}" for no entry, else "Entry{[97 98], [99]}" (key and value as decimal byte lists).
inline std::string String(const Entry* entry) {
  if (entry == nullptr) return "Entry{nil}";
  return "Entry{" + text::FormatByteList(entry->key) + ", " + text::FormatByteList(entry->value) + "}";
}

struct ValueWithPredicate {
  std::string value{};
  Predicate predicate{};
};

struct ScanOptions {
  // First key to return (inclusive); empty starts at the first key of the partition.
  std::string key_start{};
  // Entries a driver fetches per round trip; 0 asks for the driver's default.
  int64_t batch_size = 0;
};

// Where a typed iteration begins and whether the start key itself is returned.
class IteratorOptions {
 public:
  virtual ~IteratorOptions() = default;
  virtual bool IncludeStart() const = 0;
  virtual std::string_view Start() const = 0;
};

class options final : public IteratorOptions {
 public:
  options(std::string start, bool include_start) : start_(std::move(start)), include_start_(include_start) {}
  bool IncludeStart() const override { return include_start_; }
  std::string_view Start() const override { return start_; }

 private:
  std::string start_;
  bool include_start_;
};

// ---- Interfaces. ----

// An iterator over the entries of one partition, in ascending key order. It belongs to the task
// that opened it (no concurrent use) and is closed by its destructor if not before.
//
// Protocol: a new iterator stands before its first entry. Next() moves to the following entry and
// returns true when one is available through Entry(); it returns false at the end, after an error
// and after Close(). Err() is empty after a normal end and holds the error that ended the
// iteration otherwise. Whether writes made after the iterator was created are seen is the
// driver's to say.
class EntriesIterator {
 public:
  virtual ~EntriesIterator() = default;

  // Releases the iterator. Afterwards Next() returns false and Err() returns ErrClosedEntries
  // (the Redis iterator keeps an earlier error instead). Idempotent.
  virtual void Close() = 0;
  // The entry that the last successful Next() yielded, or null when there is none. The pointer
  // stays valid until the next call of Next(), SeekGE() or Close().
  virtual const kv::Entry* Entry() const = 0;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
  // Repositions so that the following Next() yields the first entry whose key is >= key, and
  // iteration goes on in order from there. May move backwards as well as forwards, and revives
  // an iterator that reached its end (not one that failed or was closed).
  virtual void SeekGE(std::string_view key) = 0;
};

// A store of partitions. Safe for concurrent use by many tasks. Every operation but Close takes
// the caller's context first, which drivers pass on to their database client.
//
// Argument checks come first, in this order, and never touch the database: an empty partition key
// fails with ErrMissingPartitionKey, an empty key with ErrMissingKey, and for Set and SetIf an
// absent value with ErrMissingValue. These are returned bare (SameAs holds). Scan checks only the
// partition key.
class Store {
 public:
  virtual ~Store() = default;

  // Releases the store's connections or files; failures are not reported. No operation may be
  // issued afterwards (the in-memory store stays usable).
  virtual void Close() = 0;

  // Why the store cannot take writes now, judged from what it already knows, without a request or
  // a write of its own: none when it can, or when it cannot tell, which is the case of every driver
  // whose server answers each request for itself. A local store stopped by a failed write (a full
  // disk) says so until it recovers. For health answers; the error names no file or address.
  virtual Error WriteHealth() { return {}; }

  // A number that changes whenever a write to the store becomes visible to its readers, and only
  // grows: two equal answers around a group of reads mean they saw one state of the store, so
  // what was made of them may be kept until the number moves (see ReadMemo). None when the store
  // cannot tell, which is the case of every driver whose database other processes may write; and
  // of a closed store.
  virtual std::optional<uint64_t> WriteSequence() { return std::nullopt; }

  // Removes the key. Removing an absent key succeeds.
  [[nodiscard]] virtual Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) = 0;

  // Removes the key when the predicate holds, atomically with the check; otherwise fails with
  // ErrPredicateFailed (possibly wrapped) and changes nothing. A none predicate never holds.
  [[nodiscard]] virtual Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                                       const Predicate& predicate) = 0;

  // The value and, as predicate, what stands for the version read (for every driver but Cosmos
  // DB: the value's bytes). An absent key fails with ErrKeyNotFound, bare or wrapped.
  virtual Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) = 0;

  // An iterator over the partition's entries with keys >= options.key_start. A partition that
  // holds nothing, or was never written, gives an empty iteration, not an error. Errors met later
  // are reported by the iterator's Err() once Next() returned false.
  virtual Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                        const ScanOptions& options) = 0;

  // Creates the key or replaces its value.
  [[nodiscard]] virtual Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
                                  std::optional<std::string_view> value) = 0;

  // Writes the value when the predicate holds, in one step that no other writer of the same
  // database can split; otherwise fails with ErrPredicateFailed (possibly wrapped) and changes
  // nothing. Predicate none: the key must be absent.
  [[nodiscard]] virtual Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                                    std::optional<std::string_view> value, const Predicate& predicate) = 0;
};

}  // namespace vexmor::kv
