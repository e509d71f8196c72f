#pragma once
// Typed records: protocol-buffers messages kept in a Store. Reads return the predicate of what
// they read, so a read-modify-write hands it back to the conditional write; message iterators
// decode the values under a key prefix, directly (primary) or through index rows that name the
// record they stand for (secondary, values of type SecondaryIndex from
// "pkg/kv/secondary_index.pb.h").
//
// A message type is given as the type's default instance (Foo::default_instance()); iterators
// make a fresh message of that type for every entry. Store errors pass through unchanged, so
// callers test them against ErrKeyNotFound and ErrPredicateFailed directly.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/kv/store.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vexmor::kv {

// Reads the key and, when msg is not null, decodes the value into it. Returns the read's
// predicate; with no message that tests presence only. An absent key gives ErrKeyNotFound.
Result<Predicate> GetMsg(const Context& ctx, Store& store, std::string_view partition_key, std::string_view key,
                         google::protobuf::Message* msg);
// Encodes the message and writes it whatever is stored.
Error SetMsg(const Context& ctx, Store& store, std::string_view partition_key, std::string_view key,
             const google::protobuf::Message& msg);
// Encodes the message and writes it when the predicate holds (Store::SetIf).
Error SetMsgIf(const Context& ctx, Store& store, std::string_view partition_key, std::string_view key,
               const google::protobuf::Message& msg, const Predicate& predicate);

struct MessageEntry {
  std::string key;
  // A message of the iteration's type, new for every entry; callers may keep it.
  std::shared_ptr<google::protobuf::Message> value;
};

// An iteration over decoded records. It belongs to the task that opened it and closes the scan
// beneath on Close (or destruction). Next returns true when Entry holds the following record;
// false at the end or after an error, which Err then reports. A value that does not decode ends
// the iteration: it cannot go on past it.
class MessageIterator {
 public:
  virtual ~MessageIterator() = default;
  virtual void Close() = 0;
  // The current entry; null before the first record and once Next returned false.
  virtual const MessageEntry* Entry() const = 0;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
};

// Drops the first entry when its key equals `after`; everything else goes to the inner iterator.
class SkipFirstIterator final : public EntriesIterator {
 public:
  SkipFirstIterator(std::unique_ptr<EntriesIterator> it, std::string after)
      : it_(std::move(it)), after_(std::move(after)) {}

  void Close() override { it_->Close(); }
  const kv::Entry* Entry() const override { return it_->Entry(); }
  Error Err() const override { return it_->Err(); }
  bool Next() override;
  // Does not bring back the skip: only the very first step may drop an entry.
  void SeekGE(std::string_view key) override { it_->SeekGE(key); }

 private:
  std::unique_ptr<EntriesIterator> it_;
  std::string after_;
  bool next_called_ = false;
};

class PrimaryIterator final : public MessageIterator {
 public:
  PrimaryIterator(std::unique_ptr<EntriesIterator> itr, const google::protobuf::Message& msg_type)
      : itr_(std::move(itr)), msg_type_(&msg_type) {}

  void Close() override { itr_->Close(); }
  const MessageEntry* Entry() const override { return value_.value ? &value_ : nullptr; }
  // Its own error, else the scan's.
  Error Err() const override { return err_ ? err_ : itr_->Err(); }
  bool Next() override;

 private:
  std::unique_ptr<EntriesIterator> itr_;
  const google::protobuf::Message* msg_type_;
  MessageEntry value_;
  Error err_;
};

// Over index rows: each row's record is read from the same partition with the context given at
// creation. Rows whose record is absent are skipped silently; any other read failure ends the
// iteration. An entry's key is the index row's key, its value the record.
class SecondaryIterator final : public MessageIterator {
 public:
  SecondaryIterator(Context ctx, PrimaryIterator itr, std::string partition_key, Store& store,
                    const google::protobuf::Message& msg_type)
      : ctx_(std::move(ctx)),
        itr_(std::move(itr)),
        partition_key_(std::move(partition_key)),
        store_(&store),
        msg_type_(&msg_type) {}

  void Close() override { itr_.Close(); }
  const MessageEntry* Entry() const override { return value_.value ? &value_ : nullptr; }
  // Its own error, else the index iteration's.
  Error Err() const override { return err_ ? err_ : itr_.Err(); }
  bool Next() override;

 private:
  Context ctx_;
  PrimaryIterator itr_;
  std::string partition_key_;
  Store* store_;
  const google::protobuf::Message* msg_type_;
  MessageEntry value_;
  Error err_;
};

// Visits, in key order, the records named by the SecondaryIndex rows under prefix, as a
// SecondaryIterator over them would yield them (rows whose record is absent are skipped), reading
// the rows from `rows`: an open scan of the partition, placed by the caller on the first row of the
// prefix or before it (Scan from the prefix, or SeekGE to it). Reading stops at the first key
// outside the prefix, so one scan serves several lists in turn, each after a SeekGE to its prefix:
// a request that reads a few short lists opens one scan instead of one for each. The first error
// of the visit, of a read or of the scan ends it and is returned.
Error ForEachSecondary(const Context& ctx, Store& store, EntriesIterator& rows, std::string_view partition_key,
                       std::string_view prefix, const google::protobuf::Message& msg_type,
                       const std::function<Error(const MessageEntry&)>& visit);

// The records of the partition whose keys begin with prefix, from options.Start() on (see
// ScanPrefix), without the start key itself unless options.IncludeStart(). A scan that fails to
// open gives "create prefix iterator: <error>". The store must outlive the iterator.
Result<std::unique_ptr<PrimaryIterator>> NewPrimaryIterator(const Context& ctx, Store& store,
                                                            const google::protobuf::Message& msg_type,
                                                            std::string_view partition_key, std::string_view prefix,
                                                            const IteratorOptions& options);

// The records named by the SecondaryIndex rows under prefix whose keys sort after `after` (the row
// equal to `after` is skipped), decoded as msg_type. The store must outlive the iterator.
Result<std::unique_ptr<SecondaryIterator>> NewSecondaryIterator(const Context& ctx, Store& store,
                                                                const google::protobuf::Message& msg_type,
                                                                std::string_view partition_key, std::string_view prefix,
                                                                std::string_view after);

}  // namespace vexmor::kv
