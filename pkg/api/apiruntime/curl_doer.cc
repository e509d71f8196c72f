#include "pkg/api/apiruntime/curl_doer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace vexmor::api::apiruntime {

namespace {

struct Exchange {
  BodyReader* body = nullptr;
  Error read_error;
  Response response;
  std::string received;
  char error_text[CURL_ERROR_SIZE] = {};
};

size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto got = x->body->Read(buf, size * n);
  if (!got) {
    x->read_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (offset == 0 && origin == SEEK_SET && x->body->Rewind()) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->received.append(data, size * n);
  return size * n;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// Collects the status line and header fields of the last answer (redirects and 1xx answers come
// before it, each starting with its own status line).
size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line = Trim(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    x->response = Response{};
    const size_t sp = line.find(' ');
    const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    const std::string_view code = rest.substr(0, rest.find(' '));
    for (char c : code) x->response.status_code = x->response.status_code * 10 + (c - '0');
    const std::string_view reason =
        rest.size() > code.size() ? Trim(rest.substr(code.size())) : std::string_view();
    x->response.status = fmt::format(
        "{} {}", code, reason.empty() ? StatusText(x->response.status_code) : reason);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->response.header.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string MethodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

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
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [name, value] : req.header.Entries()) {
      if (HasLineBreak(name) || HasLineBreak(value) || name.empty()) {
        return fail(errors::Errorf("invalid header field for \"{}\"", name));
      }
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
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.error_text);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    SetMethodAndBody(h, req, x);

    if (Error err = Perform(h, req.ctx)) {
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
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      // An absent body of a method that carries one goes out as Content-Length: 0.
      static const std::shared_ptr<BodyReader> kEmpty = BytesBody("");
      x.body = req.body ? req.body.get() : kEmpty.get();
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
      if (const auto length = x.body->Length()) {
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
      }
    }
    if (req.method != "GET" && req.method != "HEAD") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }

  // Runs the transfer on a multi handle so that the end of the context wakes it at once.
  static Error Perform(CURL* h, const Context& ctx) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return errors::New("cannot create an HTTP handle");
    curl_multi_add_handle(multi.get(), h);
    CancelRegistration wake = ctx.OnCancel([m = multi.get()] { curl_multi_wakeup(m); });
    Error err;
    for (int running = 1; running != 0;) {
      if (Error done = ctx.Err()) {
        err = done;
        break;
      }
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        err = errors::New(curl_multi_strerror(mc));
        break;
      }
      if (running != 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    wake.Stop();
    if (!err) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
          err = errors::New(curl_easy_strerror(msg->data.result));
        }
      }
    }
    curl_multi_remove_handle(multi.get(), h);
    return err;
  }
};

}  // namespace

std::shared_ptr<HttpRequestDoer> NewCurlDoer() { return std::make_shared<CurlDoer>(); }

}  // namespace vexmor::api::apiruntime
