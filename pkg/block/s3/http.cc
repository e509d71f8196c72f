/*
 * Sends one HTTP request through libcurl and hands the answer back as a stream. Send builds a
 * CurlResponse, whose Start sets the options and then pumps the transfer until the final header
 * block is in or the transfer has ended. Later Read calls go on pumping the same transfer, so the
 * body is fetched as the caller asks for it. The curl callbacks run inside Pump on the calling
 * thread and share the buffer, status and flags with Start and Read without a lock, so one
 * response must not be used by two threads at once.
 */
#include "pkg/block/s3/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace vexmor::block::s3 {

namespace {

// The call_once makes concurrent first requests wait until libcurl's global setup has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange driven by a private multi handle: each Read runs the transfer until some body bytes
// are buffered, so the buffer holds at most what one round of the socket delivers.
class CurlResponse final : public HttpResponse {
 public:
  // body_ points to the caller's reader, which must stay alive while the transfer can still ask
  // for bytes; a byte body is copied into bytes_ instead.
  CurlResponse(Context ctx, const HttpRequest& req) : ctx_(std::move(ctx)), body_(req.body), left_(req.body_length) {
    if (req.body_bytes) bytes_ = *req.body_bytes;
  }
  // The easy handle leaves the multi handle before either is cleaned up, as libcurl asks. The
  // header list goes last because curl keeps a pointer to it, not a copy. The null checks cover a
  // Start that failed half way.
  ~CurlResponse() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (list_ != nullptr) curl_slist_free_all(list_);
  }

  Error Start(const HttpRequest& req, const TransportOptions& opts) {
    GlobalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return errors::New("s3: cannot create an HTTP handle");
    for (const auto& [name, value] : req.headers) {
      // A line break would let a value start a header of its own, and a colon in a name would move
      // the point where name and value split.
      if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n:") != std::string::npos) {
        return errors::Errorf("s3: refusing header {} with a line break", name);
      }
      list_ = curl_slist_append(list_, (name + ": " + value).c_str());
    }
    // curl would add these on its own; the signature does not cover them.
    list_ = curl_slist_append(list_, "Expect:");
    list_ = curl_slist_append(list_, "Accept:");
    curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps "/./" and "/../" in object keys as written; curl would otherwise fold them and request
    // a different path.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::OnData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, 30L);
    if (opts.skip_verify) {
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    const bool has_body = req.body != nullptr || req.body_bytes.has_value();
    if (req.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      // UPLOAD alone would send PUT; CUSTOMREQUEST below sets the method asked for while the body
      // still comes from OnRead.
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlResponse::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      const int64_t length = req.body != nullptr ? req.body_length : static_cast<int64_t>(bytes_.size());
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.method == "POST" || req.method == "PUT") {
        // The empty body makes curl send a content length of 0 instead of waiting for data to
        // upload.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, 0L);
      }
    }
    curl_multi_add_handle(multi_, easy_);
    while (!headers_done_ && !finished_) {
      if (Error err = Pump()) return err;
    }
    // A status such as 404 is a normal result for the caller to judge. A transfer that breaks
    // after the status line also returns no error here; Read reports it.
    if (finished_ && status_code == 0) return Failure();
    return Error();
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    while (pos_ == data_.size() && !finished_) {
      if (Error err = Pump()) return Fail(err);
    }
    // Buffered bytes go out before a transfer error is reported. Zero means the body has ended, or
    // that buf was empty.
    if (pos_ == data_.size()) {
      if (result_ != CURLE_OK) return Fail(Failure());
      return size_t{0};
    }
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    // Resetting once drained keeps consumed bytes from piling up. With 10 bytes buffered, reads of
    // 4 return 4, 4 and 2, and the last one clears the buffer.
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    return n;
  }

 private:
  // Runs one round of the transfer, in which the callbacks fill the shared state. The context is
  // checked first, so a cancelled request stops at the next round.
  Error Pump() {
    if (Error err = ctx_.Err()) return errors::Wrap(err, "s3 request");
    const size_t had = data_.size();
    const bool had_headers = headers_done_;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return errors::Errorf("s3 request: {}", curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    // Waits only when the round brought neither body bytes nor the end of the headers. The 100 ms
    // limit bounds how long this wait can hide a cancelled context.
    if (!finished_ && data_.size() == had && headers_done_ == had_headers) {
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    return Error();
  }

  // An error from the body reader is the real cause; curl itself would just report that a callback
  // aborted.
  Error Failure() const {
    if (read_error_) return errors::Wrap(read_error_, "s3 request: read body");
    return errors::Errorf("s3 request: {}", curl_easy_strerror(result_));
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 100 Continue or a redirect) starts a new header block.
      self->headers.clear();
      // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; a line without reason text gives an
      // empty status.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        self->status_code = std::atoi(std::string(rest.substr(0, 3)).c_str());
        self->status = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
      }
    } else if (line.empty()) {
      // The blank line after a 1xx block does not count, so Start keeps waiting for the final
      // answer.
      if (self->status_code >= 200) self->headers_done_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      // HTTP header names ignore case, so they are stored in lower case and must be looked up that
      // way. A repeated name keeps its last value.
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      self->headers[name] = std::string(value);
    }
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    self->data_.append(data, size * n);
    return size * n;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    const size_t want = size * n;
    if (self->body_ == nullptr) {
      const size_t k = std::min(want, self->bytes_.size() - self->bytes_pos_);
      std::copy_n(self->bytes_.data() + self->bytes_pos_, k, buf);
      self->bytes_pos_ += k;
      return k;
    }
    // Caps the read at the announced length: with 5 bytes left and 16384 wanted, 5 are asked for,
    // and once they are sent the next call returns 0.
    const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), self->left_));
    if (k == 0) return 0;
    auto got = self->body_->Read(std::span<char>(buf, k));
    if (!got) {
      self->read_error_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
      // The body ended before the length it was announced with.
      self->read_error_ = ErrUnexpectedEOF;
      return CURL_READFUNC_ABORT;
    }
    self->left_ -= static_cast<int64_t>(*got);
    return *got;
  }

  Context ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* list_ = nullptr;
  Reader* body_;
  int64_t left_;  // streamed body bytes still to send
  std::string bytes_;
  size_t bytes_pos_ = 0;
  Error read_error_;
  std::string data_;  // body bytes received and not yet read
  size_t pos_ = 0;
  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Result<std::unique_ptr<HttpResponse>> Send(const Context& ctx, const HttpRequest& req, const TransportOptions& opts) {
  auto rsp = std::make_unique<CurlResponse>(ctx, req);
  if (Error err = rsp->Start(req, opts)) return Fail(err);
  return std::unique_ptr<HttpResponse>(std::move(rsp));
}

}  // namespace vexmor::block::s3
