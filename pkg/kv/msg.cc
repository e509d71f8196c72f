/*
 * Keeps protocol-buffers messages in a Store: writes encode a message and pass the bytes to Set or
 * SetIf, and reads decode them and return the predicate a later conditional write needs. Iteration
 * is layered: a prefix scan yields raw entries, SkipFirstIterator may drop the start row,
 * PrimaryIterator decodes, and SecondaryIterator runs a PrimaryIterator over index rows and
 * fetches each named record with a Get of its own. ForEachSecondary walks index rows the same way,
 * but over a scan its caller owns and positions. The message iterators keep their first error and
 * refuse to step after it.
 */
#include "pkg/kv/msg.h"

#include <google/protobuf/message.h>

#include "pkg/kv/prefix_iterator.h"
#include "pkg/kv/secondary_index.pb.h"

namespace vexmor::kv {

namespace {

using SecondaryIndex = ::io::quintaris::vexmor::kv::SecondaryIndex;

const Error ErrInvalidWireFormat = errors::New("proto: cannot parse invalid wire-format data");

Result<std::string> Encode(const google::protobuf::Message& msg) {
  std::string out;
  // Serializing fails when required fields are unset; InitializationErrorString lists them, so the
  // error says what is missing.
  if (!msg.SerializeToString(&out)) {
    return Fail(errors::Errorf("proto: cannot encode {}: {}", msg.GetTypeName(), msg.InitializationErrorString()));
  }
  return out;
}

// A new message of the prototype's type holding the decoded value.
Result<std::shared_ptr<google::protobuf::Message>> Decode(const google::protobuf::Message& prototype,
                                                          std::string_view key, std::string_view value) {
  // New returns an object the caller owns, so the shared_ptr takes it at once and a failed parse
  // frees it.
  std::shared_ptr<google::protobuf::Message> msg(prototype.New());
  if (!msg->ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    return Fail(errors::Wrapf(ErrInvalidWireFormat, "unmarshal proto data for key {}", key));
  }
  return msg;
}

}  // namespace

Result<Predicate> GetMsg(const Context& ctx, Store& store, std::string_view partition_key, std::string_view key,
                         google::protobuf::Message* msg) {
  auto got = store.Get(ctx, partition_key, key);
  if (!got) return Fail(got.error());
  // With a null msg the value is not looked at, so a value that does not decode still yields its
  // predicate. Otherwise the parse replaces the old contents of msg, and a failed one can leave it
  // partly filled.
  if (msg != nullptr && !msg->ParseFromString(got->value)) return Fail(ErrInvalidWireFormat);
  return std::move(got->predicate);
}

Error SetMsg(const Context& ctx, Store& store, std::string_view partition_key, std::string_view key,
             const google::protobuf::Message& msg) {
  auto value = Encode(msg);
  if (!value) return value.error();
  return store.Set(ctx, partition_key, key, *value);
}

Error SetMsgIf(const Context& ctx, Store& store, std::string_view partition_key, std::string_view key,
               const google::protobuf::Message& msg, const Predicate& predicate) {
  auto value = Encode(msg);
  if (!value) return value.error();
  return store.SetIf(ctx, partition_key, key, *value, predicate);
}

bool SkipFirstIterator::Next() {
  if (next_called_) return it_->Next();
  // Set before the inner step, so a first call that finds nothing still uses up the skip, even if
  // SeekGE moves the scan afterwards.
  next_called_ = true;
  if (!it_->Next()) return false;
  const kv::Entry* e = it_->Entry();
  // With after "b/1" over b/1 and b/2, the first call lands on b/1 and steps on to b/2. With after
  // "b/15" it lands on b/2, which differs and is kept.
  if (e != nullptr && e->key == after_) return it_->Next();
  return true;
}

bool PrimaryIterator::Next() {
  if (err_ || itr_->Err()) return false;
  // Cleared before the step, so Entry is null on each path below that returns false.
  value_ = {};
  if (!itr_->Next()) return false;
  const kv::Entry* e = itr_->Entry();
  if (e == nullptr) {
    err_ = ErrKeyNotFound;
    return false;
  }
  auto msg = Decode(*msg_type_, e->key, e->value);
  if (!msg) {
    err_ = msg.error();
    return false;
  }
  value_ = MessageEntry{e->key, *std::move(msg)};
  return true;
}

namespace {

// The record an index row names, or null when it is absent (its row is then skipped).
Result<std::shared_ptr<google::protobuf::Message>> ReadIndexed(const Context& ctx, Store& store,
                                                               std::string_view partition_key,
                                                               const std::string& primary_key,
                                                               const google::protobuf::Message& msg_type) {
  auto got = store.Get(ctx, partition_key, primary_key);
  if (!got) {
    // Only absence becomes a null success; the callers skip on null and stop on an error, so the
    // two must stay apart.
    if (errors::Is(got.error(), ErrKeyNotFound)) return nullptr;
    return Fail(errors::Wrapf(got.error(), "getting value from key (primary key {})", primary_key));
  }
  return Decode(msg_type, primary_key, got->value);
}

}  // namespace

bool SecondaryIterator::Next() {
  if (Err()) return false;
  value_ = {};
  // One call may read several records, since rows whose record is absent are passed over here
  // until one is found.
  while (itr_.Next()) {
    const MessageEntry* row = itr_.Entry();
    // The cast relies on itr_ decoding with the SecondaryIndex prototype, as NewSecondaryIterator
    // sets it up. The reference points into the row itr_ holds, so it must not be used after the
    // next step.
    const std::string& primary_key = static_cast<const SecondaryIndex&>(*row->value).primary_key();
    auto msg = ReadIndexed(ctx_, *store_, partition_key_, primary_key, *msg_type_);
    if (!msg) {
      err_ = msg.error();
      return false;
    }
    if (*msg == nullptr) continue;
    value_ = MessageEntry{row->key, *std::move(msg)};
    return true;
  }
  return false;
}

Error ForEachSecondary(const Context& ctx, Store& store, EntriesIterator& rows, std::string_view partition_key,
                       std::string_view prefix, const google::protobuf::Message& msg_type,
                       const std::function<Error(const MessageEntry&)>& visit) {
  SecondaryIndex row;
  while (rows.Next()) {
    const Entry* e = rows.Entry();
    if (e == nullptr) return ErrKeyNotFound;
    // Tested before decoding, so a row of another list is never parsed. The scan already stands on
    // that row: with prefix "b/" over b/1 and c/1 it stops at c/1, and a following Next would pass
    // it, hence the SeekGE between lists.
    if (!e->key.starts_with(prefix)) return {};
    if (!row.ParseFromString(e->value))
      return errors::Wrapf(ErrInvalidWireFormat, "unmarshal proto data for key {}", e->key);
    auto msg = ReadIndexed(ctx, store, partition_key, row.primary_key(), msg_type);
    if (!msg) return msg.error();
    if (*msg == nullptr) continue;
    // The row's entry stays valid through the read: only a step of `rows` replaces it.
    if (Error err = visit(MessageEntry{e->key, *std::move(msg)})) return err;
  }
  return rows.Err();
}

Result<std::unique_ptr<PrimaryIterator>> NewPrimaryIterator(const Context& ctx, Store& store,
                                                            const google::protobuf::Message& msg_type,
                                                            std::string_view partition_key, std::string_view prefix,
                                                            const IteratorOptions& options) {
  auto it = ScanPrefix(ctx, store, partition_key, prefix, options.Start());
  if (!it) return Fail(errors::Wrap(it.error(), "create prefix iterator"));
  std::unique_ptr<EntriesIterator> entries = *std::move(it);
  if (!options.IncludeStart()) {
    // The start key is copied because the wrapper outlives the options.
    entries = std::make_unique<SkipFirstIterator>(std::move(entries), std::string(options.Start()));
  }
  return std::make_unique<PrimaryIterator>(std::move(entries), msg_type);
}

Result<std::unique_ptr<SecondaryIterator>> NewSecondaryIterator(const Context& ctx, Store& store,
                                                                const google::protobuf::Message& msg_type,
                                                                std::string_view partition_key, std::string_view prefix,
                                                                std::string_view after) {
  auto rows = NewPrimaryIterator(ctx, store, SecondaryIndex::default_instance(), partition_key, prefix,
                                 options(std::string(after), false));
  // NewPrimaryIterator has already added this text, so it appears twice in the message.
  if (!rows) return Fail(errors::Wrap(rows.error(), "create prefix iterator"));
  return std::make_unique<SecondaryIterator>(ctx, std::move(**rows), std::string(partition_key), store, msg_type);
}

}  // namespace vexmor::kv
