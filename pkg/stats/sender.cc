/*
 * Delivers usage records over HTTP or writes them to the trace log. In HTTPSender both record
 * methods encode their record and pass it to post, which builds one request, hands it to the
 * client and turns the outcome into an Error. post has no retry loop of its own: NewHTTPSender
 * wraps the transport in a retrying layer before the sender is built. DummySender shares the
 * interface but needs no client.
 */
#include <fmt/format.h>

#include "pkg/stats/stats.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/retry.h"

namespace vexmor::stats {

namespace {

// Puts ErrSendError both in the text and among the causes, so callers can match the kind while the
// message keeps the detail, as in "could not make HTTP request: timeout: stats: send error".
Error SendFailure(std::string_view what, std::string_view cause) {
  return errors::WithCauses(fmt::format("{}: {}: {}", what, cause, ErrSendError.Message()), {ErrSendError});
}

}  // namespace

HTTPSender::HTTPSender(std::string addr, std::shared_ptr<httpclient::Doer> client)
    : addr_(std::move(addr)), client_(std::move(client)) {}

Error HTTPSender::SendEvent(const Context& ctx, const InputEvent& event) {
  return post(ctx, "/events", EncodeInputEvent(event));
}

Error HTTPSender::UpdateMetadata(const Context& ctx, const Metadata& metadata) {
  if (metadata.InstallationID.empty()) return ErrNoInstallationID;
  return post(ctx, "/installation", EncodeMetadata(metadata));
}

Error HTTPSender::post(const Context& ctx, std::string_view path, std::string body) {
  // The address is parsed on each post, so a malformed one shows up as a send error here and not
  // when the sender is built.
  auto url = httpclient::ParseURL(addr_ + std::string(path));
  if (!url) return SendFailure("could not create HTTP request", url.error().Message());
  httpclient::Request req{.method = "POST",
                          .url = *std::move(url),
                          .header = {},
                          .body = httpclient::BytesBody(std::move(body)),
                          .ctx = ctx};
  auto rsp = client_->Do(std::move(req));
  // This is the case without any response; a response with a bad status is handled below.
  if (!rsp) return SendFailure("could not make HTTP request", rsp.error().Message());
  // The answer's body means nothing here: closing it unread also drops its connection, so a
  // peer's long answer costs nothing.
  if ((*rsp)->body) (*rsp)->body->Close();
  const int status = (*rsp)->status_code;
  // 204 passes, while 302 or 404 reaching this point is a failure.
  if (status < 200 || status > 299) {
    return errors::WithCauses(fmt::format("request failed - status={}: {}", status, ErrSendError.Message()),
                              {ErrSendError});
  }
  return {};
}

std::shared_ptr<HTTPSender> NewHTTPSender(std::string addr, const logging::Logger& logger,
                                          std::shared_ptr<httpclient::Doer> transport) {
  if (!transport) transport = httpclient::NewClient({});
  httpclient::RetryOptions options;
  options.retry_max = 2;
  // The logger is captured by copy because the retrying client outlives this call and its
  // reference parameter. The message goes in as an argument, so braces inside it are not read as
  // format fields.
  options.log = [logger](const std::string& message) { logger.Tracef("{}", message); };
  return std::make_shared<HTTPSender>(std::move(addr), httpclient::NewRetryingDoer(std::move(transport), options));
}

Error DummySender::SendEvent(const Context&, const InputEvent& event) {
  // The check comes first so that the description of the metrics is not built when tracing is off.
  if (Logger.IsTracing()) {
    Logger
        .WithFields({{"installation_id", event.InstallationID},
                     {"process_id", event.ProcessID},
                     {"event_time", event.Time},
                     {"metrics", DescribeMetrics(event.Metrics)}})
        .Trace("dummy sender received metrics");
  }
  return {};
}

Error DummySender::UpdateMetadata(const Context&, const Metadata& metadata) {
  if (Logger.IsTracing())
    Logger.WithField("metadata", DescribeMetadata(metadata)).Trace("dummy sender received metadata");
  return {};
}

}  // namespace vexmor::stats
