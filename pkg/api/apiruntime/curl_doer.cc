/*
 * Performs each request on a libcurl handle of its own. Do checks the request and sets the
 * options, SetMethodAndBody picks the method and the upload source, and Perform drives the
 * transfer while the callbacks fill an Exchange on Do's stack. The handle keeps raw pointers to
 * that Exchange and to the header list, so both must stay in place until Perform returns. What was
 * gathered there then becomes the Response.
 */
#include "pkg/api/apiruntime/curl_doer.h"

#include "pkg/api/apiruntime/curl_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace vexmor::api::apiruntime {

namespace {

using namespace curlwire;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlDoer final : public HttpRequestDoer {
 public:
  CurlDoer() {
    static std::once_flag once;
    // libcurl's global setup must come before its handles; the flag keeps doers built at the same
    // time from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<ResponsePtr> Do(Request req) override {
    auto fail = [&](const Error& cause) {
      return Fail(errors::Wrapf(cause, "{} \"{}\"", MethodTitle(req.method), req.url.Redacted()));
    };
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      return fail(errors::Errorf("unsupported protocol scheme \"{}\"", req.url.scheme));
    }
    if (Error err = req.ctx.Err()) return fail(err);

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
      // curl_slist_append copies the line and returns the head of the list, so the pointer is
      // given up for the call and the result taken back.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [name, value] : req.header.Entries()) {
      if (HasLineBreak(name) || HasLineBreak(value) || name.empty()) {
        return fail(errors::Errorf("invalid header field for \"{}\"", name));
      }
      // libcurl reads "Name:" as an order to leave that header out; "Name;" is its form for a
      // header sent with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // Sent only by request; a server that never answers 100 would otherwise delay every upload.
    add_header("Expect:");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(errors::New("cannot create an HTTP handle"));
    CURL* h = easy.get();
    Exchange x;
    const std::string url = req.url.String();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Without this libcurl would fold "/./" and "/../" out of the path before sending it.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Bounds the connecting phase only. No limit is set for the whole transfer, so a slow answer
    // is ended by the context.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.error_text);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHead);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    SetMethodAndBody(h, req, x);

    if (Error err = Perform(h, req.ctx)) {
      // The most telling cause goes first. A failed body read reaches libcurl only as an aborted
      // callback, so the reader's own error is preferred, then libcurl's detailed text. Once the
      // context has ended that text is passed over, so that a context error from Perform stays the
      // wrapped cause.
      if (x.read_error) return fail(x.read_error);
      if (!req.ctx.Err() && x.error_text[0] != '\0') return fail(errors::New(x.error_text));
      return fail(err);
    }
    auto rsp = std::make_shared<Response>(std::move(x.response));
    rsp->body = BytesBody(std::move(x.received));
    return rsp;
  }

 private:
  static void SetMethodAndBody(CURL* h, const Request& req, Exchange& x) {
    const bool sends_body = req.body != nullptr || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // Tested first, so a HEAD request sends no body even when one is set. NOBODY also tells
    // libcurl not to wait for an answer body.
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      // An absent body of a method that carries one goes out as Content-Length: 0.
      static const std::shared_ptr<BodyReader> kEmpty = BytesBody("");
      // Borrowed: req, which Do holds until the transfer is over, keeps the body alive.
      x.body = req.body ? req.body.get() : kEmpty.get();
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      // Lets libcurl start the body again when it has to resend it, for example after a redirect.
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
      // With no known length the size stays unset, and libcurl sends an HTTP/1.1 upload in chunks.
      if (const auto length = x.body->Length()) {
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
      }
    }
    if (req.method != "GET" && req.method != "HEAD") {
      // An upload goes out as PUT by default, so a POST, for example, has to be named here.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }

  // Runs the transfer on a multi handle so that the end of the context wakes it at once.
  static Error Perform(CURL* h, const Context& ctx) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return errors::New("cannot create an HTTP handle");
    curl_multi_add_handle(multi.get(), h);
    // curl_multi_wakeup may be called from another thread. A wakeup that arrives between the
    // context check and the poll is not lost: the next poll returns at once.
    CancelRegistration wake = ctx.OnCancel([m = multi.get()] { curl_multi_wakeup(m); });
    Error err;
    // Starts at 1 so that the transfer is driven at least once; curl_multi_perform then keeps the
    // count.
    for (int running = 1; running != 0;) {
      if (Error done = ctx.Err()) {
        err = done;
        break;
      }
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        err = errors::New(curl_multi_strerror(mc));
        break;
      }
      // Waits for socket activity, a wakeup or 1000 ms at most. Skipped when nothing runs any
      // more, so a finished transfer returns without that wait.
      if (running != 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    // The callback holds the bare multi pointer, so its registration ends before the multi handle
    // is cleaned up.
    wake.Stop();
    if (!err) {
      int left = 0;
      // curl_multi_perform reports only faults of the multi handle; whether the transfer itself
      // failed is told by its DONE message.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
          err = errors::New(curl_easy_strerror(msg->data.result));
        }
      }
    }
    // The loop leaves by break rather than return so that it gets here: the easy handle must be
    // detached before either handle is cleaned up.
    curl_multi_remove_handle(multi.get(), h);
    return err;
  }
};

}  // namespace

std::shared_ptr<HttpRequestDoer> NewCurlDoer() { return std::make_shared<CurlDoer>(); }

}  // namespace vexmor::api::apiruntime
