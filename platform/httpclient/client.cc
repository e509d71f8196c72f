/*
 * Sends HTTP requests over libcurl and keeps idle connections for reuse. A Slot pairs an easy
 * handle with its own multi handle; Pool lends slots out by origin and counts the idle ones under
 * mu_, while a share handle with its own locks serves DNS and TLS session data. Client::Do starts
 * a Transfer, takes the answer's head from it and leaves the Transfer inside the response body, so
 * the exchange lives on while the caller reads. BufferingDoer wraps another Doer and reads bodies
 * whole unless the context asks for a stream.
 */
#include "platform/httpclient/client.h"

#include <cctype>

#include "platform/httpclient/transfer.h"
#include "platform/sync/blocking.h"

namespace vexmor::httpclient {

namespace internal {

Slot::Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
  // The multi handle caches at most one connection, so an idle slot stands for at most one idle
  // connection in the pool's limits.
  if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Slot::~Slot() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

Pool::Pool(ClientOptions options) : options_(std::move(options)), share_(curl_share_init()) {
  // Without a share handle the pool still works; its connections just share no lookups or
  // sessions.
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  // libcurl calls back with the kind of data, which picks one mutex in share_mu_. The plus turns
  // the lambda into a plain function pointer, which a variadic call needs. The pool's address is
  // registered, so it must not move.
  curl_share_setopt(
      share_, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Pool*>(self)->share_mu_[data].lock();
      });
  curl_share_setopt(
      share_, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void* self) { static_cast<Pool*>(self)->share_mu_[data].unlock(); });
}

Pool::~Pool() {
  idle_.clear();  // the slots' handles use the share
  if (share_ != nullptr) curl_share_cleanup(share_);
}

std::unique_ptr<Slot> Pool::Take(const std::string& origin) {
  {
    std::lock_guard lock(mu_);
    auto& idle = idle_[origin];
    const auto now = SteadyClock::now();
    // Put appends in time order, so the back is the most recently used slot. An expired one is
    // destroyed at the end of its turn, and those before it are older still.
    while (!idle.empty()) {
      std::unique_ptr<Slot> slot = std::move(idle.back());
      idle.pop_back();
      --idle_total_;
      if (now - slot->idle_since < options_.idle_conn_timeout) return slot;
    }
  }
  // Reached with the lock released, so creating curl handles holds up no other caller.
  return std::make_unique<Slot>();
}

Error Pool::Put(const std::string& origin, std::unique_ptr<Slot> slot) {
  // Negative limits become 0 before the conversion, since -1 as a size_t would mean no limit. At 0
  // every slot is refused.
  const size_t per_host =
      options_.max_idle_conns_per_host < 0 ? 0 : static_cast<size_t>(options_.max_idle_conns_per_host);
  const size_t total = options_.max_idle_conns < 0 ? 0 : static_cast<size_t>(options_.max_idle_conns);
  std::lock_guard lock(mu_);
  auto& idle = idle_[origin];
  // A refused slot is destroyed when the parameter goes away, which closes its connection; slots
  // already idle are not evicted for it.
  if (idle.size() >= per_host) return errors::New("too many idle connections for host");
  if (idle_total_ >= total) return errors::New("too many idle connections");
  slot->idle_since = SteadyClock::now();
  idle.push_back(std::move(slot));
  ++idle_total_;
  return {};
}

}  // namespace internal

namespace {

using internal::Pool;
using internal::Transfer;

// The body of a streamed answer: reads pull bytes through the exchange.
class StreamBody final : public BodyReader {
 public:
  explicit StreamBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  Result<size_t> Read(char* buf, size_t size) override { return transfer_->Read(buf, size); }
  void Close() override { transfer_->Close(); }

 private:
  std::unique_ptr<Transfer> transfer_;
};

class Client final : public Doer {
 public:
  explicit Client(ClientOptions options) {
    // Global set-up runs once per process, and before the first Pool creates its share handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    pool_ = std::make_shared<Pool>(std::move(options));
  }

  Result<ResponsePtr> Do(Request req) override {
    // The call waits for a peer: a thread that serves other work meanwhile hands that over first.
    sync::WillBlock();
    auto transfer = std::make_unique<Transfer>(pool_, std::move(req));
    if (Error err = transfer->Start()) return Fail(errors::Wrap(err, transfer->Name()));
    // The head is moved out first, because the next line gives the transfer away to the body.
    auto rsp = std::make_shared<Response>(std::move(transfer->Head()));
    rsp->body = std::make_shared<StreamBody>(std::move(transfer));
    return rsp;
  }

 private:
  std::shared_ptr<Pool> pool_;
};

class BufferingDoer final : public Doer {
 public:
  explicit BufferingDoer(std::shared_ptr<Doer> inner) : inner_(std::move(inner)) {}

  Result<ResponsePtr> Do(Request req) override {
    // Read now, because the next line moves req away.
    const bool stream = StreamedAnswer(req.ctx);
    auto rsp = inner_->Do(std::move(req));
    if (!rsp || !(*rsp)->body || stream) return rsp;
    auto bytes = ReadAllAndClose((*rsp)->body.get());
    // A failed read drops the whole response, head included, and becomes the error of Do.
    if (!bytes) return Fail(bytes.error());
    (*rsp)->body = BytesBody(std::move(*bytes));
    return rsp;
  }

 private:
  std::shared_ptr<Doer> inner_;
};

}  // namespace

std::shared_ptr<Doer> NewClient(ClientOptions options) { return std::make_shared<Client>(std::move(options)); }

namespace {
const ContextKey<bool> kStreamedAnswer;
}  // namespace

Context WithStreamedAnswer(const Context& parent) { return context::WithValue(parent, kStreamedAnswer, true); }

bool StreamedAnswer(const Context& ctx) {
  const bool* streamed = ctx.Value(kStreamedAnswer);
  return streamed != nullptr && *streamed;
}

std::shared_ptr<Doer> NewBufferingDoer(std::shared_ptr<Doer> inner) {
  return std::make_shared<BufferingDoer>(std::move(inner));
}

std::string MethodTitle(std::string_view method) {
  std::string out(method);
  // The first character stays as given. The cast matters because tolower is undefined for negative
  // char values.
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace vexmor::httpclient
