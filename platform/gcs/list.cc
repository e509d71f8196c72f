/*
 * Walks a bucket's object listing page by page and hands the entries out one at a time. Next
 * serves from a queue of pending entries and fetches another page only when that queue is empty,
 * passing on the page token the last answer gave. An answer without a token marks the end, and an
 * empty optional then tells the caller so.
 */
#include <deque>

#include <nlohmann/json.hpp>

#include "platform/gcs/internal.h"

namespace vexmor::gcs {

namespace {

constexpr size_t kMaxPage = 32 * 1024 * 1024;

class PageIterator final : public ObjectIterator {
 public:
  PageIterator(Client::Impl& client, Context ctx, std::string bucket, ListQuery query)
      : client_(client), ctx_(std::move(ctx)), bucket_(std::move(bucket)), query_(std::move(query)) {}

  Result<std::optional<ObjectAttrs>> Next() override {
    // A loop, not an if: a page may come back with no entries and still carry a token, and then
    // the following one is fetched at once.
    while (pending_.empty()) {
      if (done_) return std::optional<ObjectAttrs>();
      if (Error err = FetchPage()) return Fail(err);
    }
    ObjectAttrs next = std::move(pending_.front());
    pending_.pop_front();
    return std::optional<ObjectAttrs>(std::move(next));
  }

 private:
  // Fields {name, size} give "items(bucket,name,size),prefixes,nextPageToken". The token has to be
  // in the mask: without it FetchPage would take the first page for the last.
  std::string Fields() const {
    if (query_.Fields.empty()) return "";
    std::string items;
    for (const auto& f : query_.Fields) items += (items.empty() ? "" : ",") + f;
    // The bucket always, so that entries name where they live.
    return "items(bucket," + items + "),prefixes,nextPageToken";
  }

  Error FetchPage() {
    const std::string query = Query({{"delimiter", query_.Delimiter},
                                     {"fields", Fields()},
                                     {"maxResults", query_.PageSize > 0 ? std::to_string(query_.PageSize) : ""},
                                     {"pageToken", page_token_},
                                     {"prefix", query_.Prefix},
                                     {"startOffset", query_.StartOffset}});
    const std::string url = client_.ObjectsURL(bucket_) + (query.empty() ? "" : "?" + query);
    auto j = client_.Call(ctx_, "GET", url, {}, nullptr, "storage: list", /*retry=*/true);
    if (!j) return j.error();
    if (!j->is_object()) return errors::New("storage: list: page is not a JSON object");
    if (auto items = j->find("items"); items != j->end() && items->is_array()) {
      for (const auto& item : *items) {
        auto attrs = ParseObject(item);
        if (!attrs) return errors::Wrap(attrs.error(), "storage: list");
        pending_.push_back(*std::move(attrs));
      }
    }
    if (auto prefixes = j->find("prefixes"); prefixes != j->end() && prefixes->is_array()) {
      for (const auto& p : *prefixes) {
        if (!p.is_string()) continue;
        // A common prefix becomes an entry with just Bucket and Prefix set; it queues behind the
        // page's objects rather than sorted in among them.
        ObjectAttrs prefix;
        prefix.Bucket = bucket_;
        prefix.Prefix = p.get<std::string>();
        pending_.push_back(std::move(prefix));
      }
    }
    auto token = j->find("nextPageToken");
    std::string next = token != j->end() && token->is_string() ? token->get<std::string>() : std::string();
    // A service that hands back the token it was given would keep the listing going forever.
    if (!next.empty() && next == page_token_) return errors::New("storage: list: the service repeated its page token");
    page_token_ = std::move(next);
    done_ = page_token_.empty();
    return {};
  }

  Client::Impl& client_;
  const Context ctx_;
  const std::string bucket_;
  const ListQuery query_;
  std::deque<ObjectAttrs> pending_;
  std::string page_token_;
  bool done_ = false;
};

}  // namespace

// No request goes out here, so a missing bucket or refused access first shows as an error from
// Next. The iterator holds *impl_ by reference, so that must outlive it.
std::unique_ptr<ObjectIterator> Client::List(const Context& ctx, const std::string& bucket, ListQuery query) {
  return std::make_unique<PageIterator>(*impl_, ctx, bucket, std::move(query));
}

}  // namespace vexmor::gcs
