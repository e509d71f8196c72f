// Retries of the client's requests: the back-off between attempts and which outcomes are worth
// another attempt.

#include <algorithm>
#include <random>

#include "platform/gcs/internal.h"
#include "platform/httpclient/errors.h"

namespace vexmor::gcs {

Backoff::Backoff(const RetryOptions& options, const Context& ctx)
    : options_(options), ctx_(ctx), start_(options.Now()), limit_(options.Initial) {}

bool Backoff::Wait() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto limit = std::max<std::chrono::nanoseconds>(limit_, std::chrono::nanoseconds(1));
  const std::chrono::nanoseconds wait(std::uniform_int_distribution<int64_t>(0, limit.count() - 1)(random));
  limit_ = std::min<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(limit_ * options_.Multiplier), options_.Max);
  const auto next = options_.Now() + wait;
  if (next - start_ > options_.MaxElapsed) return false;
  if (auto deadline = ctx_.Deadline(); deadline && next >= *deadline) return false;
  if (ctx_.Done()) return false;
  return !options_.Sleep(ctx_, wait);
}

bool RetryableStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

bool RetryableFailure(const Context& ctx, const Error& err) {
  if (ctx.Done()) return false;
  return !errors::Is(err, httpclient::ErrInvalidRequest) && !errors::Is(err, httpclient::ErrUntrustedCertificate) &&
         !errors::Is(err, httpclient::ErrTooManyRedirects) && !errors::Is(err, httpclient::ErrCanceled);
}

void Discard(httpclient::Response& rsp) {
  if (!rsp.body) return;
  // A short error answer is read so that its connection stays usable; a long one is not worth it.
  (void)httpclient::ReadAllAndClose(rsp.body.get(), 64 * 1024);
}

}  // namespace vexmor::gcs
