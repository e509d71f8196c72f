/*
 * Answers webhook calls with a status and body that the test can change between requests; Handle
 * reads these settings under the mutex that Answer and Echo take.
 */
#include "test/hookpeers/webhook_receiver.h"

#include <fmt/format.h>

namespace vexmor::test::hookpeers {

WebhookReceiver::WebhookReceiver() {
  server_.SetHandler([this](const httptest::RecordedRequest& req) { return Handle(req); });
}

void WebhookReceiver::Answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

void WebhookReceiver::Echo(bool on) {
  std::lock_guard lock(mu_);
  echo_ = on;
}

httptest::CannedResponse WebhookReceiver::Handle(const httptest::RecordedRequest& req) {
  if (req.method != "POST") return {405, "Method Not Allowed", {}, ""};
  // A substring test, so parameters such as a charset are accepted.
  if (req.Header("Content-Type").find("application/json") == std::string::npos) {
    return {415, "Unsupported Media Type", {}, ""};
  }
  std::lock_guard lock(mu_);
  std::string body = body_;
  // Echoing replaces the configured body but keeps the configured status.
  if (echo_) {
    body = req.method + " " + req.target + "\n";
    for (const auto& [name, value] : req.headers) body += fmt::format("{}: {}\n", name, value);
    body += "\n" + req.body;
  }
  return {status_, "", {{"Content-Type", "text/plain"}}, body};
}

}  // namespace vexmor::test::hookpeers
