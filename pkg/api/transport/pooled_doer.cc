/*
 * Sends HTTP requests through libcurl and keeps finished connections for later requests to the
 * same origin. Do checks the request, takes a slot, configures its easy handle, drives the
 * transfer and puts the slot back only after success; after a failure the slot is destroyed
 * together with its connection. A slot belongs to one request at a time, so the mutex guards just
 * the idle lists and their total, never a transfer. The whole body is received before Do returns.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/api/apiruntime/curl_exchange.h"
#include "pkg/api/transport/transport.h"
#include "pkg/httputil/client_trace.h"

namespace vexmor::api::transport {

namespace {

using apiruntime::BodyReader;
using apiruntime::HttpRequestDoer;
using apiruntime::Request;
using apiruntime::Response;
using apiruntime::ResponsePtr;
using SteadyClock = std::chrono::steady_clock;
using namespace apiruntime::curlwire;

// Limit over all origins together; the limit for one origin comes from the options.
constexpr size_t kMaxIdleConns = 100;
constexpr auto kIdleConnTimeout = std::chrono::seconds(90);

// Prefers the detail that curl wrote for this transfer and falls back to the general text of the
// code when it is empty. The attached causes let callers test the kind of failure by identity;
// other codes carry text only.
Error CurlFailure(CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return errors::WithCauses(std::move(text), {ErrTooManyRedirects});
    case CURLE_UNSUPPORTED_PROTOCOL:
      return errors::WithCauses(std::move(text), {ErrUnsupportedScheme});
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return errors::WithCauses(std::move(text), {ErrUntrustedCertificate});
    default:
      return errors::New(std::move(text));
  }
}

// A connection slot: a multi handle owns the connection cache that its one easy handle uses, so
// the connection outlives the request and is found again by the next request of that slot.
struct Slot {
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURLM* multi;
  CURL* easy;
  // Set by Put and read by Take; it means nothing while a request uses the slot.
  SteadyClock::time_point idle_since;
};

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class PooledDoer final : public HttpRequestDoer {
 public:
  explicit PooledDoer(TransportOptions options) : options_(options) {
    // The flag is static, so curl's global set-up runs once for the process, however many doers
    // are made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<ResponsePtr> Do(Request req) override {
    auto fail = [&](const Error& cause) {
      return Fail(errors::Wrapf(cause, "{} \"{}\"", internal::MethodTitle(req.method), req.url.Redacted()));
    };
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      return fail(errors::WithCauses(fmt::format("unsupported protocol scheme \"{}\"", req.url.scheme),
                                     {ErrUnsupportedScheme}));
    }
    if (Error err = req.ctx.Err()) return fail(err);

    std::unique_ptr<curl_slist, ListDeleter> headers;
    // The list is released before the append because curl returns the head of the same list; a
    // reset that still owned it would free it.
    auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
    for (const auto& [name, value] : req.header.Entries()) {
      // A line break would end the field early and turn the rest into a header line of its own.
      if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) {
        return fail(errors::WithCauses(fmt::format("invalid header field for \"{}\"", name), {ErrInvalidHeader}));
      }
      // curl drops a header written as "Name:" with nothing after it. The form "Name;" makes it
      // send the field with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // A server that never answers 100 would otherwise hold every upload for a second.
    add_header("Expect:");

    const std::string origin = req.url.scheme + "://" + req.url.host;
    std::unique_ptr<Slot> slot = Take(origin);
    if (slot->multi == nullptr || slot->easy == nullptr) return fail(errors::New("cannot create an HTTP handle"));
    // curl keeps bare pointers to this record and to the header list, so both must live until
    // Perform has returned.
    Exchange x;
    const std::string url = req.url.String();
    Configure(slot->easy, url, headers.get(), x);
    SetMethodAndBody(slot->easy, req, x);

    Error err = Perform(*slot, req.ctx, x);
    long connects = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_NUM_CONNECTS, &connects);
    // A reused connection adds no connect, so the count is 0 although a connection was used; a
    // received status shows it then.
    const bool got_conn = x.response.status_code != 0 || connects > 0;
    if (got_conn) httputil::TraceGotConn(req.ctx);
    if (err) {
      if (got_conn) httputil::TracePutIdleConn(req.ctx, err);
      // An error recorded in the exchange goes before curl's own, which would hide the cause.
      if (x.read_error) return fail(x.read_error);
      return fail(err);
    }
    // A refusal by Put is only traced; the answer is complete and the request still succeeds.
    httputil::TracePutIdleConn(req.ctx, Put(origin, std::move(slot)));
    auto rsp = std::make_shared<Response>(std::move(x.response));
    rsp->body = apiruntime::BytesBody(std::move(x.received));
    return rsp;
  }

 private:
  std::unique_ptr<Slot> Take(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      auto& idle = idle_[origin];
      const auto now = SteadyClock::now();
      // Takes the most recently used slot first. One idle for 90 seconds or more is destroyed and
      // the next tried; those are older still, so the list then empties.
      while (!idle.empty()) {
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        --idle_total_;
        if (now - slot->idle_since < kIdleConnTimeout) return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  // Keeps the slot for reuse when the limits allow; otherwise says why it was closed.
  Error Put(const std::string& origin, std::unique_ptr<Slot> slot) {
    // A negative option counts as 0, and with 0 no slot is kept.
    const size_t per_host = options_.max_idle_conns_per_host < 0 ? 0 : static_cast<size_t>(options_.max_idle_conns_per_host);
    std::lock_guard lock(mu_);
    auto& idle = idle_[origin];
    if (idle.size() >= per_host) return errors::New("too many idle connections for host");
    if (idle_total_ >= kMaxIdleConns) return errors::New("too many idle connections");
    // Stamped under the lock just before the append, which keeps each list ordered by age as Take
    // expects.
    slot->idle_since = SteadyClock::now();
    idle.push_back(std::move(slot));
    ++idle_total_;
    return {};
  }

  void Configure(CURL* h, const std::string& url, curl_slist* headers, Exchange& x) const {
    // Clears the pointers to the previous request's headers and exchange, which are gone by now.
    // Live connections survive a reset.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps "/../" and "/./" in the path as given, where curl would otherwise fold them.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect fails and becomes ErrTooManyRedirects in CurlFailure.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnTimeout.count()));
    // HTTP/2 is negotiated over TLS only; plain http stays with HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.max_idle_conns_per_host < 0) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.error_text);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHead);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  }

  static void SetMethodAndBody(CURL* h, const Request& req, Exchange& x) {
    const bool sends_body = req.body != nullptr || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // Tested first, so a body given with HEAD is not sent, and curl does not wait for one in the
    // answer.
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      // An absent body of a method that carries one goes out as Content-Length: 0.
      static const std::shared_ptr<BodyReader> kEmpty = apiruntime::BytesBody("");
      x.body = req.body ? req.body.get() : kEmpty.get();
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      // Lets curl rewind the body when it must send it again, for example after a redirect.
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
      // Without a known length, HTTP/1.1 sends the body in chunks.
      if (const auto length = x.body->Length()) {
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
      }
    }
    // curl would call an upload PUT and a request without a body GET, so POST, PATCH or DELETE
    // must be named here.
    if (req.method != "GET" && req.method != "HEAD") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Drives the transfer until it ends, the context ends (which wakes the poll at once) or the
  // connection stays silent for the read idle time.
  Error Perform(Slot& slot, const Context& ctx, Exchange& x) const {
    const auto idle = options_.read_idle_timeout;
    curl_multi_add_handle(slot.multi, slot.easy);
    // A wakeup may come from another thread, and one sent before the poll begins makes that poll
    // return at once. The callback holds a bare pointer, so it is stopped before the slot can move
    // on.
    CancelRegistration wake = ctx.OnCancel([m = slot.multi] { curl_multi_wakeup(m); });
    x.last_read = SteadyClock::now();
    Error err;
    for (int running = 1; running != 0;) {
      if (Error done = ctx.Err()) {
        err = done;
        break;
      }
      if (CURLMcode mc = curl_multi_perform(slot.multi, &running); mc != CURLM_OK) {
        err = errors::New(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      auto wait = std::chrono::milliseconds(1000);
      if (idle.count() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(x.last_read + idle - SteadyClock::now());
        if (left.count() <= 0) {
          err = errors::WithCauses("read: i/o timeout", {ErrReadIdleTimeout});
          break;
        }
        // The cast drops fractions, so one millisecond is added to sleep past the deadline. With a
        // limit of 5000 ms and 4800.4 ms of silence, 199.6 ms remain, left is 199 and the wait
        // 200.
        wait = std::min(wait, left + std::chrono::milliseconds(1));
      }
      curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    wake.Stop();
    // After a break with an error the transfer is unfinished and has no result to read.
    if (!err) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) err = CurlFailure(msg->data.result, x.error_text);
      }
    }
    // Also ends an unfinished transfer. The handle must be detached before the slot is destroyed
    // or its next Perform adds it again.
    curl_multi_remove_handle(slot.multi, slot.easy);
    return err;
  }

  const TransportOptions options_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle_;  // by origin, most recent last
  // Sum of the list sizes in idle_, changed under mu_ together with them.
  size_t idle_total_ = 0;
};

}  // namespace

namespace internal {
// The full qualification matters: the bare name would find this function and recurse.
std::string MethodTitle(std::string_view method) { return apiruntime::curlwire::MethodTitle(method); }
}  // namespace internal

// Each doer has its own idle lists, so two doers share no connections.
std::shared_ptr<HttpRequestDoer> NewPooledDoer(TransportOptions options) {
  return std::make_shared<PooledDoer>(options);
}

}  // namespace vexmor::api::transport
