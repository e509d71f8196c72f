#include "pkg/httputil/request.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "platform/text/text.h"

namespace vexmor::httputil {

namespace {

bool SameName(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - offset_);
    std::memcpy(buf, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  void Close() override {
    bytes_.clear();
    offset_ = 0;
  }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

}  // namespace

std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return std::nullopt;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  headers.erase(std::remove_if(std::next(first), headers.end(), [&](const auto& h) { return SameName(h.first, name); }),
                headers.end());
}

std::shared_ptr<Body> StringBody(std::string bytes) { return std::make_shared<StringBodyImpl>(std::move(bytes)); }

Result<std::string> ReadAll(Body* body) { return ReadAtMost(body, std::numeric_limits<size_t>::max()); }

Result<std::string> ReadAtMost(Body* body, size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  char buf[16 * 1024];
  for (;;) {
    // One byte past the limit tells a body that ends exactly there from a longer one.
    const size_t want = limit - out.size() >= sizeof buf ? sizeof buf : limit - out.size() + 1;
    auto n = body->Read(buf, want);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (*n > limit - out.size()) return Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

}  // namespace vexmor::httputil
