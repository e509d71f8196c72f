/*
 * Performs one HTTP request for a hook and records it in the hook's output. The request goes
 * through a client shared by the whole process, the time taken is logged whether or not an answer
 * came, and then the answer is dumped. Text passes through MaskSecrets on its way to the output or
 * into an error message.
 */
#include "pkg/actions/http_exchange.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/httpclient/client.h"

namespace vexmor::actions {
namespace {

// Redirects are followed as any client follows them; the limit of an exchange is the hook's own
// time-out, so the client's stall detection is off.
const std::shared_ptr<httpclient::Doer>& HooksClient() {
  static const auto client = httpclient::NewClient({.low_speed_time = std::chrono::seconds(0)});
  return client;
}

std::string Dump(const httpclient::Response& rsp, std::string_view body) {
  std::string dump = fmt::format("HTTP/1.1 {}\r\n", rsp.status);
  for (const auto& [name, value] : rsp.header.Entries()) {
    dump += fmt::format("{}: {}\r\n", name, httpclient::RedactHeaderValue(name, value));
  }
  dump += "\r\n";
  dump += body;
  return dump;
}

}  // namespace

std::string MaskSecrets(std::string text, const Secrets& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the mask just written; otherwise a secret made of asterisks would
    // be found again inside its own mask, without end.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMaskedSecret.size())) {
      text.replace(at, secret.size(), kMaskedSecret);
    }
  }
  return text;
}

Result<Answer> DoHTTPRequestResponseWithLog(const Context& ctx, httpclient::Request req, std::string& out,
                                            text::Duration timeout, const Secrets& secrets) {
  CancelFunc cancel;
  req.ctx = ctx;
  if (timeout > text::Duration::zero()) std::tie(req.ctx, cancel) = context::WithTimeout(ctx, timeout);
  const auto start = std::chrono::steady_clock::now();
  auto rsp = HooksClient()->Do(std::move(req));
  const auto elapsed = std::chrono::duration_cast<text::Duration>(std::chrono::steady_clock::now() - start);
  out += fmt::format("\nRequest duration: {}\n", text::FormatDuration(elapsed));
  if (!rsp) {
    cancel();
    const Error& err = rsp.error();
    // The message is masked, while the original error stays attached as the cause.
    return Fail(errors::WithCauses(MaskSecrets(err.Message(), secrets), {err}));
  }
  Answer answer;
  answer.status = (*rsp)->status_code;
  // The body is read before cancel, because it still depends on the request's context; the time
  // limit therefore covers the reading too.
  auto body = httpclient::ReadAllAndClose((*rsp)->body.get(), kMaxAnswerBytes);
  cancel();
  out += "\nResponse:\n";
  if (body) {
    answer.body = std::move(*body);
    // Only the dump is masked; answer.body keeps the real bytes for decoding.
    out += MaskSecrets(Dump(**rsp, answer.body), secrets);
  } else {
    // An unreadable body does not fail the exchange: the caller still gets the status, with the
    // reason in body_error.
    answer.body_error = body.error();
    out += MaskSecrets(fmt::format("Failed dumping response: {}", body.error().Message()), secrets);
  }
  return answer;
}

}  // namespace vexmor::actions
