/*
 * Runs one HTTP exchange through libcurl's multi interface on the caller's own thread. Start
 * checks the request, takes a slot, configures it and calls Pump until OnHeader has seen the final
 * head; Read calls Pump again whenever its buffer is empty. The callbacks run inside
 * curl_multi_perform, so they share the head, the buffer and the flags with the methods without a
 * lock. Once a slot is attached to its multi handle it leaves through Release, which offers it to
 * the pool after success and destroys it after an error.
 */
#include "platform/httpclient/transfer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "platform/httpclient/errors.h"
#include "platform/httpclient/trace.h"

namespace vexmor::httpclient::internal {

namespace {

// Returns a view into the same characters. The casts matter because isspace is undefined for
// negative char values.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) { return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

bool ValidName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// CR or LF would end the header line early, and NUL would cut it short in the C string given to
// libcurl. The explicit length 3 is what brings the NUL into the search set.
bool ValidValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Rounds up, so 0.3 ms left becomes 1 ms rather than 0, which would read as expired in Pump.
std::chrono::milliseconds CeilMillis(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// An answer that libcurl follows instead of returning: a 3xx with a location, while following.
bool Followed(const Response& head, bool follow) {
  // A 3xx without a location, or any 3xx while not following, is the final answer.
  return follow && head.status_code >= 300 && head.status_code < 400 && head.header.Has("Location");
}

}  // namespace

// origin_ and name_ are built from req_ after it has been moved in, so req_ must stay declared
// before them.
Transfer::Transfer(std::shared_ptr<Pool> pool, Request req)
    : pool_(std::move(pool)),
      req_(std::move(req)),
      origin_(req_.url.scheme + "://" + req_.url.host),
      name_(fmt::format("{} \"{}\"", MethodTitle(req_.method), req_.url.Redacted())) {}

Transfer::~Transfer() {
  // Comes before the list is freed, because the easy handle refers to the header list for as long
  // as the exchange runs.
  Close();
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

Error Transfer::Start() {
  if (req_.url.scheme != "http" && req_.url.scheme != "https") {
    return errors::WithCauses(fmt::format("unsupported protocol scheme \"{}\"", req_.url.scheme),
                              {ErrUnsupportedScheme, ErrInvalidRequest});
  }
  for (const auto& [name, value] : req_.header.Entries()) {
    if (!ValidName(name) || !ValidValue(value)) {
      return errors::WithCauses(fmt::format("invalid header field for \"{}\"", name),
                                {ErrInvalidHeader, ErrInvalidRequest});
    }
  }
  // Checked before a slot is taken, so a context that is already cancelled costs no connection.
  if (Error err = req_.ctx.Err()) return CanceledError(err);

  slot_ = pool_->Take(origin_);
  if (slot_->multi == nullptr || slot_->easy == nullptr) {
    slot_.reset();
    return errors::New("cannot create an HTTP handle");
  }
  if (Error err = Configure(headers_)) {
    slot_.reset();
    return err;
  }
  curl_multi_add_handle(slot_->multi, slot_->easy);
  // curl_multi_wakeup may be called from another thread. It ends the wait in Pump, whose next turn
  // sees the cancelled context.
  wake_ = req_.ctx.OnCancel([m = slot_->multi] { curl_multi_wakeup(m); });
  last_read_ = SteadyClock::now();
  while (!head_done_ && !finished_ && !failed_) {
    if (Pump()) break;
  }
  if (failed_) {
    // Pump releases the slot itself only when libcurl has finished. After a cancellation or an
    // idle time-out the slot is still held here; otherwise this does nothing.
    Release(failed_);
    return failed_;
  }
  ReportConn();
  return {};
}

Error Transfer::Configure(curl_slist*& headers) {
  const ClientOptions& o = pool_->Options();
  CURL* h = slot_->easy;
  // Clears the options of the slot's previous request while keeping its live connections.
  curl_easy_reset(h);
  auto add = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
  // libcurl sends a header with an empty value only when it is written as "Name;"; "Name:" would
  // remove the header instead.
  for (const auto& [name, value] : req_.header.Entries()) add(value.empty() ? name + ";" : name + ": " + value);
  // libcurl would add these on its own. A server that never answers 100 would hold every upload
  // for a second; signed requests do not cover them.
  if (!req_.header.Has("Expect")) add("Expect:");
  if (!req_.header.Has("Accept")) add("Accept:");

  const std::string url = req_.url.String();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());  // copied by libcurl
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->Share());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (o.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // At least 1, because 0 would select libcurl's own default of 300 seconds.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::max<long>(1, static_cast<long>(o.connect_timeout.count())));
  if (o.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o.low_speed_limit));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }
  // The context's deadline is the exchange's time-out too, so that libcurl itself stops in time.
  std::chrono::milliseconds timeout = o.timeout;
  deadline_ = req_.ctx.Deadline();
  if (deadline_) {
    // The smaller limit wins: a time-out of 5 s with 1.2 s left to the deadline gives 1200 ms. A
    // deadline already past gives 1 ms, since 0 would mean no limit at all.
    const auto left = std::max(CeilMillis(*deadline_ - SteadyClock::now()), std::chrono::milliseconds(1));
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_conn_timeout.count()));
  if (o.max_idle_conns_per_host < 0) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A proxy's answer to CONNECT would otherwise reach OnHeader, and its 200 would be taken for the
  // final head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.insecure_skip_verify ? 0L : 2L);
  // libcurl gets a pointer to this string and reads it at the handshake; it stays valid because
  // pool_ keeps the options alive.
  if (Error err = ConfigureCAFile(h, o.ca_file)) return err;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // OnProgress is called only with the progress meter switched on.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

  const std::string& method = req_.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req_.body != nullptr || method == "POST" || method == "PUT" || method == "PATCH") {
    // An absent body of a method that carries one goes out as Content-Length: 0.
    if (!req_.body) req_.body = BytesBody("");
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::OnSend);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
    if (const auto length = req_.body->Length()) {
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
    }
  }
  if (method != "GET" && method != "HEAD") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  return {};
}

// The context is checked first in each turn, so a cancellation is noticed even when libcurl has
// nothing to report. Returns the error that ended the exchange, or an empty one on progress, after
// a wait and at a successful end.
Error Transfer::Pump() {
  if (Error err = req_.ctx.Err()) return failed_ = CanceledError(err);
  const size_t had = data_.size();
  const bool had_head = head_done_;
  int running = 0;
  if (CURLMcode mc = curl_multi_perform(slot_->multi, &running); mc != CURLM_OK) {
    return failed_ = errors::New(curl_multi_strerror(mc));
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
  if (finished_) {
    Error err = result_ == CURLE_OK ? Error() : Failure(result_);
    // The connection goes back as soon as libcurl is done, even if the caller has yet to read what
    // is in data_.
    Release(err);
    return failed_ = err;
  }
  // New body bytes or a completed head go to the caller at once, without waiting for more.
  if (data_.size() != had || head_done_ != had_head) return {};

  // Waits a second at most. With an idle limit of 5 s and the last byte 4.7 s ago, the wait is 300
  // ms.
  auto wait = std::chrono::milliseconds(1000);
  if (const auto idle = pool_->Options().read_idle_timeout; idle.count() > 0) {
    const auto left = CeilMillis(last_read_ + idle - SteadyClock::now());
    if (left.count() <= 0) return failed_ = errors::WithCauses("read: i/o timeout", {ErrTimeout});
    wait = std::min(wait, left);
  }
  curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  return {};
}

Result<size_t> Transfer::Read(char* buf, size_t size) {
  if (closed_) return Fail(errors::Wrap(errors::New("read on closed body"), name_));
  if (size == 0) return size_t{0};
  // Time spent by the caller between reads is not the peer's silence.
  last_read_ = SteadyClock::now();
  // Bytes already buffered are handed out before a failure is reported, so an error that arrives
  // together with data shows on a later call.
  while (pos_ == data_.size() && !finished_ && !failed_) {
    if (Pump()) break;
  }
  if (pos_ == data_.size()) {
    if (failed_) {
      Release(failed_);
      return Fail(errors::Wrap(failed_, name_));
    }
    // Zero for a non-empty buffer means the end of the body.
    return size_t{0};
  }
  const size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  // With 10 bytes buffered and reads of 4, the calls return 4, 4 and 2, and the buffer is then
  // emptied before Pump fills it again.
  if (pos_ == data_.size()) {
    data_.clear();
    pos_ = 0;
  }
  return n;
}

void Transfer::Close() {
  closed_ = true;
  data_.clear();
  pos_ = 0;
  // The error passed here is never empty, so a connection with unread data is closed rather than
  // pooled.
  if (slot_ != nullptr) Release(failed_ ? failed_ : errors::New("body closed before its end"));
}

void Transfer::ReportConn() {
  if (got_conn_ || slot_ == nullptr) return;
  long connects = 0;
  curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &connects);
  // No status and no new connection means nothing was obtained yet. A status with zero connects
  // means a reused connection.
  if (head_.status_code == 0 && connects == 0) return;
  got_conn_ = true;
  // Following redirects may open several connections: two give ConnectDone twice, but GotConn runs
  // once per exchange.
  for (long i = 0; i < connects; ++i) TraceConnectDone(req_.ctx, {});
  TraceGotConn(req_.ctx);
}

void Transfer::Release(const Error& err) {
  if (slot_ == nullptr) return;
  // Stopped first, since the callback holds the raw multi handle, which may be destroyed below.
  wake_.Stop();
  curl_multi_remove_handle(slot_->multi, slot_->easy);
  ReportConn();
  // A cancellation or an idle time-out leaves result_ at CURLE_OK, so only a failure reported by
  // libcurl counts as a failed connect.
  if (!got_conn_ && result_ != CURLE_OK) TraceConnectDone(req_.ctx, err);
  if (got_conn_) {
    // Runs once for each GotConn, whether the slot is pooled or not, which keeps counting traces
    // balanced. The slot is moved out only when there is no error.
    TracePutIdleConn(req_.ctx, err ? err : pool_->Put(origin_, std::move(slot_)));
  }
  slot_.reset();
}

// Keeps the context's text and matches ErrCanceled in either case; a passed deadline matches
// ErrTimeout as well.
Error Transfer::CanceledError(const Error& ctx_err) const {
  return errors::WithCauses(
      ctx_err.Message(), {ctx_err, ErrCanceled, errors::Is(ctx_err, context::DeadlineExceeded) ? ErrTimeout : Error()});
}

// The most specific cause wins: the context, then the request body's own error, then libcurl's
// code. When a callback aborts, libcurl's code says only that it did.
Error Transfer::Failure(CURLcode code) const {
  if (Error err = req_.ctx.Err()) return CanceledError(err);
  if (read_error_) return read_error_;
  // The 20 ms margin tells the deadline from other time-outs. With the deadline at 1000 ms, a stop
  // at 985 counts as the deadline; one at 970 is a plain ErrTimeout.
  if (code == CURLE_OPERATION_TIMEDOUT && deadline_ &&
      SteadyClock::now() + std::chrono::milliseconds(20) >= *deadline_) {
    // libcurl ended the exchange at the deadline, a moment before the context noticed it.
    return CanceledError(context::DeadlineExceeded);
  }
  std::string text = error_text_[0] != '\0' ? std::string(error_text_) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS: return errors::WithCauses(std::move(text), {ErrTooManyRedirects});
    case CURLE_UNSUPPORTED_PROTOCOL:
      return errors::WithCauses(std::move(text), {ErrUnsupportedScheme, ErrInvalidRequest});
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return errors::WithCauses(std::move(text), {ErrConnect});
    case CURLE_OPERATION_TIMEDOUT: return errors::WithCauses(std::move(text), {ErrTimeout});
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return errors::WithCauses(std::move(text), {ErrUntrustedCertificate, ErrTLS});
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE: return errors::WithCauses(std::move(text), {ErrTLS});
    default: return errors::New(std::move(text));
  }
}

// Keeps the head of the last answer only: redirects and 1xx answers come first, each starting with
// a status line of its own.
size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  self->last_read_ = SteadyClock::now();
  if (self->head_done_) return size * n;  // trailers
  Response& head = self->head_;
  const std::string_view line = TrimSpace(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    head = Response{};
    // "HTTP/1.1 404 Not Found" gives code "404" and reason "Not Found". "HTTP/2 200" has no
    // reason, so StatusText supplies one.
    const size_t sp = line.find(' ');
    const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    const std::string_view code = rest.substr(0, rest.find(' '));
    for (char c : code) {
      if (std::isdigit(static_cast<unsigned char>(c)) != 0) head.status_code = head.status_code * 10 + (c - '0');
    }
    std::string_view reason = rest.size() > code.size() ? TrimSpace(rest.substr(code.size())) : std::string_view();
    if (reason.empty()) reason = StatusText(head.status_code);
    head.status = fmt::format("{} {}", code, reason);
  } else if (line.empty()) {
    // After a 1xx or a followed redirect the flag stays unset, so the next status line starts a
    // fresh head.
    if (head.status_code >= 200 && !Followed(head, self->pool_->Options().follow_redirects)) self->head_done_ = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    head.header.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  self->last_read_ = SteadyClock::now();
  self->data_.append(data, size * n);
  // Any other count would make libcurl fail the transfer.
  return size * n;
}

// Returning 0 tells libcurl that the body has ended. An error is kept in read_error_ for Failure,
// as libcurl would report only an abort.
size_t Transfer::OnSend(char* buf, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  auto got = self->req_.body->Read(buf, size * n);
  if (!got) {
    self->read_error_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// libcurl seeks when it must send the body again, as after some redirects. Only a return to the
// start is supported, and only if the body can rewind.
int Transfer::OnSeek(void* self_ptr, curl_off_t offset, int origin) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (offset == 0 && origin == SEEK_SET && self->req_.body->Rewind()) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// A nonzero result aborts the transfer from within libcurl, and Failure then reports the context's
// error.
int Transfer::OnProgress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self_ptr)->req_.ctx.Done() ? 1 : 0;
}

}  // namespace vexmor::httpclient::internal
