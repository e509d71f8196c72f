#include "services/mirroring/db/promotion.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/kv/prefix_iterator.h"
#include "platform/gojson/document.h"
#include "platform/gojson/gojson.h"

namespace vexmor::mirroring::db {

namespace {

// Reads stored JSON records through a key-value iterator, one fresh record per step.
class JSONIterator final : public TypedIterator<PromotionRecord> {
 public:
  explicit JSONIterator(std::unique_ptr<kv::EntriesIterator> iterator) : iterator_(std::move(iterator)) {}

  void Close() override { iterator_->Close(); }
  const TypedEntry<PromotionRecord>* Entry() const override { return current_; }
  Error Err() const override { return error_ ? error_ : iterator_->Err(); }

  bool Next() override {
    current_ = nullptr;
    if (!iterator_->Next()) return false;
    const kv::Entry* entry = iterator_->Entry();
    if (entry == nullptr) return false;
    auto record = DecodePromotion(entry->value);
    if (!record) {
      error_ = errors::Wrap(record.error(), "decode *db.PromotionRecord");
      return false;
    }
    // The entry object is reused from step to step; the record is new each time.
    entry_.PartitionKey = entry->partition_key;
    entry_.Key = entry->key;
    entry_.Value = std::make_shared<PromotionRecord>(std::move(*record));
    current_ = &entry_;
    return true;
  }

  void SeekGE(std::string_view key) override {
    current_ = nullptr;
    iterator_->SeekGE(key);
  }

 private:
  std::unique_ptr<kv::EntriesIterator> iterator_;
  TypedEntry<PromotionRecord> entry_;
  const TypedEntry<PromotionRecord>* current_ = nullptr;
  Error error_;
};

}  // namespace

std::string PromotionKey(std::string_view repository, std::string_view branch) {
  return fmt::format("promote/{}/{}", repository, branch);
}

std::string EncodePromotion(const PromotionRecord& record) {
  gojson::Writer w;
  w.BeginObject()
      .Key("repo")
      .String(record.Repository)
      .Key("branch")
      .String(record.Branch)
      .Key("commit")
      .String(record.Commit)
      .Key("created_secs")
      .Int(record.CreatedSecs)
      .Key("cooldown_secs")
      .OptionalInt(record.CooldownSecs)
      .EndObject();
  return w.Take();
}

Result<PromotionRecord> DecodePromotion(std::string_view json) {
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object())
      return Fail(errors::Errorf("json: cannot unmarshal {} into a promotion record", doc.type_name()));
    PromotionRecord r;
    auto text = [&](const char* key, std::string& out) {
      if (const auto* v = gojson::Present(doc, key)) out = v->get<std::string>();
    };
    text("repo", r.Repository);
    text("branch", r.Branch);
    text("commit", r.Commit);
    if (const auto* v = gojson::Present(doc, "created_secs")) r.CreatedSecs = v->get<int64_t>();
    if (const auto* v = gojson::Present(doc, "cooldown_secs")) r.CooldownSecs = v->get<int64_t>();
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::New(e.what()));
  }
}

Error KVPromotionController::StartRequest(const Context& ctx, std::string_view repository, std::string_view branch,
                                          std::string_view commit) {
  PromotionRecord record{
      .Repository = std::string(repository),
      .Branch = std::string(branch),
      .Commit = std::string(commit),
      .CreatedSecs = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count(),
      .CooldownSecs = std::nullopt,
  };
  Error err = Store->SetIf(ctx, kPromotionsPartition, PromotionKey(repository, branch), EncodePromotion(record),
                           kv::Predicate());
  if (!err) return {};
  if (errors::Is(err, kv::ErrPredicateFailed)) err = ErrPromotionInProgress;
  return errors::Wrapf(err, "{}: promote {} to {}", repository, branch, commit);
}

Result<bool> KVPromotionController::InProgress(const Context& ctx, std::string_view repository,
                                               std::string_view branch) {
  auto got = Store->Get(ctx, kPromotionsPartition, PromotionKey(repository, branch));
  if (got) return true;
  if (errors::Is(got.error(), kv::ErrKeyNotFound)) return false;
  return Fail(got.error());
}

Error KVPromotionController::Promote(const Context& ctx, const PromotionRecord& record) {
  return Store->Delete(ctx, kPromotionsPartition, PromotionKey(record.Repository, record.Branch));
}

Result<std::unique_ptr<TypedIterator<PromotionRecord>>> KVPromotionController::Scan(const Context& ctx) {
  auto it = kv::ScanPrefix(ctx, *Store, kPromotionsPartition, "promote", "");
  if (!it) return Fail(errors::Wrap(it.error(), "scan promotions"));
  return std::unique_ptr<TypedIterator<PromotionRecord>>(std::make_unique<JSONIterator>(std::move(*it)));
}

Error KVPromotionController::DeleteRepositoryRequests(const Context& ctx, std::string_view repository) {
  // The prefix ends with "/" so that repository "a" leaves the requests of "ab" alone. It still
  // holds the requests of names that go on with a "/" ("promote/../" holds those of "../../etc",
  // both stored by older versions), so a request is taken only when its record names this
  // repository, or, for a record that does not decode, when no "/" follows the prefix (then no
  // longer name can own the key).
  const std::string prefix = fmt::format("promote/{}/", repository);
  auto it = kv::ScanPrefix(ctx, *Store, kPromotionsPartition, prefix, "");
  if (!it) return errors::Wrapf(it.error(), "scan promotions of {}", repository);
  // Keys are collected first so that the deletes never run under the open scan.
  std::vector<std::string> keys;
  while ((*it)->Next()) {
    const kv::Entry* e = (*it)->Entry();
    if (e == nullptr) continue;
    auto record = DecodePromotion(e->value);
    const bool own = record ? record->Repository == repository
                            : std::string_view(e->key).substr(prefix.size()).find('/') == std::string_view::npos;
    if (own) keys.push_back(e->key);
  }
  Error scan_err = (*it)->Err();
  (*it)->Close();
  if (scan_err) return errors::Wrapf(scan_err, "scan promotions of {}", repository);
  for (const auto& key : keys) {
    if (Error err = Store->Delete(ctx, kPromotionsPartition, key))
      return errors::Wrapf(err, "delete promotion {}", key);
  }
  return {};
}

Error KVPromotionController::UpdateCooldown(const Context& ctx, PromotionRecord& record,
                                            std::optional<int64_t> cooldown) {
  PromotionRecord updated = record;
  updated.CooldownSecs = cooldown;
  std::string encoded = EncodePromotion(updated);
  std::string key = PromotionKey(record.Repository, record.Branch);
  auto got = Store->Get(ctx, kPromotionsPartition, key);
  if (!got) {
    if (!errors::Is(got.error(), kv::ErrKeyNotFound)) return got.error();
    record.CooldownSecs = cooldown;
    return {};
  }
  record.CooldownSecs = cooldown;
  Error err = Store->SetIf(ctx, kPromotionsPartition, key, encoded, got->predicate);
  // Losing to a concurrent change (a promotion, a new request) drops the update silently.
  if (err && !errors::Is(err, kv::ErrPredicateFailed)) return err;
  return {};
}

}  // namespace vexmor::mirroring::db
