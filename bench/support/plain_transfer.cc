/*
 * Moves one request through the HTTP client handed in, tallies what comes back, and makes the
 * bytes such transfers send. PlainTransfer wraps the caller's string in a ViewBody for the client
 * to read, then drains the answer through one reused buffer. Payloads sit in a process-wide map
 * under a mutex, so a second call for a size returns the same string.
 */
#include "bench/support/plain_transfer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vexmor::bench {
namespace {

// A request body read straight from the caller's string.
class ViewBody final : public httpclient::BodyReader {
 public:
  explicit ViewBody(const std::string* data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t size) override {
    // pos_ never passes data_->size(), so the subtraction cannot wrap; once all is read, take is
    // 0.
    const size_t take = std::min(size, data_->size() - pos_);
    std::memcpy(buf, data_->data() + pos_, take);
    pos_ += take;
    return take;
  }
  std::optional<int64_t> Length() const override { return static_cast<int64_t>(data_->size()); }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  const std::string* data_;
  size_t pos_ = 0;
};

}  // namespace

const std::shared_ptr<const std::string>& IncompressiblePayload(size_t size) {
  static std::mutex mu;
  // Map nodes stay put when other sizes are inserted, so the returned reference outlasts the lock.
  static std::map<size_t, std::shared_ptr<const std::string>> made;
  std::lock_guard lock(mu);
  auto& slot = made[size];
  if (!slot) {
    auto s = std::make_shared<std::string>(size, '\0');
    uint64_t x = 88172645463325252ull;
    // Eight bytes a step, the last cut short: size 20 copies 8, 8 and 4.
    for (size_t i = 0; i < size; i += sizeof x) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(s->data() + i, &x, std::min(sizeof x, size - i));
    }
    slot = std::move(s);
  }
  return slot;
}

Result<PlainAnswer> PlainTransfer(httpclient::Doer& http, std::string method, const std::string& url,
                                  httpclient::Header header, const std::string* body) {
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  httpclient::Request req;
  req.method = std::move(method);
  req.url = *std::move(parsed);
  req.header = std::move(header);
  if (body != nullptr) req.body = std::make_shared<ViewBody>(body);
  auto rsp = http.Do(std::move(req));
  if (!rsp) return Fail(rsp.error());
  PlainAnswer answer{.status = (*rsp)->status_code};
  if ((*rsp)->body) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = (*rsp)->body->Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      answer.body_bytes += *n;
    }
    (*rsp)->body->Close();
  }
  return answer;
}

}  // namespace vexmor::bench
