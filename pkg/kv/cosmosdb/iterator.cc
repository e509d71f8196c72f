#include <fmt/format.h>

#include "pkg/kv/cosmosdb/cosmosdb.h"
#include "pkg/kv/cosmosdb/encoding.h"

namespace vexmor::kv::cosmosdb {

namespace {

using nlohmann::json;

// The encoded key of a page's document; empty when it has none.
std::string_view EncodedKey(const json& doc) {
  if (!doc.is_object()) return {};
  auto k = doc.find("key");
  return k != doc.end() && k->is_string() ? std::string_view(k->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

EntriesIterator::EntriesIterator(std::shared_ptr<Store> store, Context scan_ctx, std::string partition_key,
                                 std::string start_key, int64_t batch_size)
    : store_(std::move(store)),
      query_ctx_(std::move(scan_ctx)),
      partition_key_(std::move(partition_key)),
      start_key_(std::move(start_key)),
      batch_size_(batch_size) {}

Error EntriesIterator::runQuery(bool include_start) {
  const std::string pk = EncodeB32(partition_key_);
  Call call = store_->DocumentCall("POST", pk, "");
  call.header.Set("Content-Type", "application/query+json");
  call.header.Set("x-ms-documentdb-isquery", "True");
  call.header.Set("x-ms-consistency-level", store_->consistency_level_);
  if (batch_size_ != 0) call.header.Set("x-ms-max-item-count", std::to_string(batch_size_));
  // The partition header scopes the query; the condition on the partition key keeps it scoped
  // for a server that reads only the query.
  const json query = {
      {"query", fmt::format("select * from c where c.partitionKey = @partitionKey and c.key {} @start order by c.key",
                            include_start ? ">=" : ">")},
      {"parameters", json::array({{{"name", "@partitionKey"}, {"value", pk}},
                                  {{"name", "@start"}, {"value", EncodeB32(start_key_)}}})},
  };
  call.body = query.dump();
  query_ = std::move(call);
  continuation_ = "";
  if (Error err = fetchPage()) return err;
  curr_entry_idx_ = -1;
  entry_.reset();
  curr_page_seeked_key_.reset();
  if (include_start) curr_page_seeked_key_ = start_key_;
  return {};
}

Error EntriesIterator::fetchPage() {
  Call call = *query_;
  if (continuation_ && !continuation_->empty()) call.header.Set("x-ms-continuation", *continuation_);
  auto answer = store_->client_->Do(query_ctx_, call);
  if (!answer) return answer.error();
  auto doc = json::parse(answer->body, nullptr, false);
  auto documents = doc.is_object() ? doc.find("Documents") : doc.end();
  if (!doc.is_object() || documents == doc.end() || !documents->is_array()) {
    return errors::New("cannot decode the query answer: no Documents");
  }
  curr_page_.clear();
  for (auto& d : *documents) curr_page_.push_back(std::move(d));
  continuation_.reset();
  if (std::string next = answer->header.Get("x-ms-continuation"); !next.empty()) continuation_ = std::move(next);
  return {};
}

Result<kv::Entry> EntriesIterator::getKeyValue(size_t index) const {
  const json& doc = curr_page_[index];
  auto text = [&](const char* member) -> Result<std::string_view> {
    if (!doc.is_object()) return Fail(errors::New("the document is not a JSON object"));
    auto it = doc.find(member);
    if (it == doc.end() || it->is_null()) return std::string_view();
    if (!it->is_string()) return Fail(errors::Errorf("member {} is not a string", member));
    return std::string_view(it->get_ref<const std::string&>());
  };
  auto encoded_key = text("key");
  if (!encoded_key) return Fail(errors::Wrap(encoded_key.error(), "failed to unmarshal"));
  auto encoded_value = text("value");
  if (!encoded_value) return Fail(errors::Wrap(encoded_value.error(), "failed to unmarshal"));
  auto key = DecodeB32(*encoded_key);
  if (!key) return Fail(errors::Wrap(key.error(), "failed to decode id"));
  auto value = DecodeB32(*encoded_value);
  if (!value) return Fail(errors::Wrap(value.error(), "failed to decode value"));
  return kv::Entry{.partition_key = partition_key_, .key = *std::move(key), .value = *std::move(value)};
}

bool EntriesIterator::Next() {
  if (err_) return false;
  // A page may come back empty while the service still has more; only the last one ends the scan.
  while (curr_entry_idx_ + 1 >= static_cast<int64_t>(curr_page_.size())) {
    if (!morePages()) return false;
    if (batch_size_ == -1) {
      if (Error err = fetchPage()) {
        err_ = errors::Wrap(store_->convertError(query_ctx_, "Next", partition_key_, "", err), "getting next page");
        return false;
      }
    } else if (Error err = handleBatchSizeChange()) {
      err_ = store_->convertError(query_ctx_, "Next", partition_key_, "", err);
      return false;
    }
    curr_page_seeked_key_.reset();
    curr_entry_idx_ = -1;
  }
  ++curr_entry_idx_;
  auto entry = getKeyValue(static_cast<size_t>(curr_entry_idx_));
  if (!entry) {
    err_ = entry.error();
    return false;
  }
  entry_ = *std::move(entry);
  return true;
}

// After the first page, which had the caller's size, the scan goes on with the service's dynamic
// page size from right after the last key returned.
Error EntriesIterator::handleBatchSizeChange() {
  bool include_start = false;
  if (entry_) {
    start_key_ = entry_->key;
  } else {
    store_->logger_.WithContext(query_ctx_)
        .WithFields({{"batchSize", batch_size_},
                     {"partitionKey", partition_key_},
                     {"currEntryIdx", curr_entry_idx_},
                     {"startKey", start_key_},
                     {"currPage.Items len", static_cast<int64_t>(curr_page_.size())}})
        .Warning("handleBatchSizeChange called when e.entry is nil");
    // Nothing returned yet: go on from the scan's own start, which is still to be returned.
    include_start = true;
  }
  batch_size_ = -1;
  return runQuery(include_start);
}

bool EntriesIterator::isInRange(std::string_view key) {
  if (err_) return false;
  const std::string encoded = EncodeB32(key);
  std::string lower;
  if (curr_page_seeked_key_) {
    lower = EncodeB32(*curr_page_seeked_key_);
  } else if (!curr_page_.empty()) {
    lower = EncodedKey(curr_page_.front());
  } else {
    return false;
  }
  if (encoded < lower) return false;
  return !morePages() || (!curr_page_.empty() && encoded <= EncodedKey(curr_page_.back()));
}

void EntriesIterator::SeekGE(std::string_view key) {
  start_key_ = std::string(key);
  if (isInRange(key)) {
    // The page is ordered by the encoded keys; find the first at or above the seek key.
    const std::string encoded = EncodeB32(key);
    size_t lo = 0;
    size_t hi = curr_page_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const std::string_view mid_key = EncodedKey(curr_page_[mid]);
      if (mid_key.empty() && !err_) err_ = errors::New("failed to unmarshal: a document of the page has no key");
      if (mid_key < encoded) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    curr_entry_idx_ = static_cast<int64_t>(lo) - 1;
    return;
  }
  // A closed or failed iterator stays so; querying for it would be wasted.
  if (err_) return;
  batch_size_ = -1;
  if (Error err = runQuery(true)) err_ = store_->convertError(query_ctx_, "SeekGE", partition_key_, "", err);
}

}  // namespace vexmor::kv::cosmosdb
