/*
 * Sends operations to the AWS Glue API as signed JSON POSTs and returns the raw JSON answer.
 * Client::Call goes from endpoint to credentials, signature, request and answer, and wraps each
 * failure with the operation's name. An answer outside 2xx yields a ServiceError, whose code
 * ShortCode has cut to its bare name so that HasErrorCode can compare it.
 */
#include "platform/glue/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/aws/sigv4.h"
#include "platform/httpclient/client.h"

namespace vexmor::glue {
namespace {

// Answers, errors included, are small records; a peer sending more is not the catalog.
constexpr size_t kMaxAnswer = size_t{16} << 20;

// "com.amazonaws.glue#EntityNotFoundException", "EntityNotFoundException:http://..." ->
// "EntityNotFoundException".
std::string ShortCode(std::string code) {
  // The colon goes first because what follows it may hold a '#': "A:b#c" gives "A", while cutting
  // at '#' first would give "c".
  if (const size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (const size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

std::shared_ptr<httpclient::Doer> DefaultHTTP() {
  // Made on first use and then shared by each Client that was given no HTTP of its own.
  static const auto http = httpclient::NewClient({});
  return http;
}

}  // namespace

bool HasErrorCode(const Error& err, std::string_view code) {
  const auto* se = errors::As<ServiceError>(err);
  return se != nullptr && se->Code == code;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.HTTP) options_.HTTP = DefaultHTTP();
}

Result<std::string> Client::Call(const Context& ctx, std::string_view operation, std::string input) const {
  // As AWS's own clients word it: "operation error Glue: GetTable, <cause>".
  auto fail = [&](const Error& cause) {
    return Fail(errors::WithCauses(fmt::format("operation error Glue: {}, {}", operation, cause.Message()), {cause}));
  };
  const std::string endpoint =
      options_.Endpoint.empty() ? fmt::format("https://glue.{}.amazonaws.com", options_.Region) : options_.Endpoint;
  auto url = httpclient::ParseURL(endpoint);
  if (!url) return fail(url.error());
  if (url->escaped_path.empty()) url->escaped_path = "/";
  // The signing request below carries no query, so one left over from a configured endpoint would
  // be sent without being signed.
  url->raw_query.clear();
  if (!options_.Credentials) return fail(errors::New("no AWS credentials configured"));
  auto creds = options_.Credentials->Retrieve(ctx);
  if (!creds) return fail(creds.error());
  aws::SigningRequest sr{"POST",
                         url->escaped_path,
                         {},
                         {{"content-type", "application/x-amz-json-1.1"},
                          {"host", url->host},
                          {"x-amz-target", fmt::format("AWSGlue.{}", operation)}},
                         aws::Sha256Hex(input)};
  const std::string authorization =
      aws::SignHeaders(sr, {options_.Region, "glue", std::chrono::system_clock::now()}, creds->Keys, false);
  // The input is moved only here, after its hash went into the signing request.
  httpclient::Request req{
      .method = "POST", .url = *url, .header = {}, .body = httpclient::BytesBody(std::move(input)), .ctx = ctx};
  // Headers are copied after signing, so what goes out is what was signed. The host is signed too,
  // but setting it is left to the HTTP client, which has it in the URL.
  for (const auto& [name, value] : sr.headers) {
    if (name != "host") req.header.Set(name, value);
  }
  req.header.Set("Authorization", authorization);
  auto rsp = options_.HTTP->Do(std::move(req));
  if (!rsp) return fail(rsp.error());
  auto body = httpclient::ReadAllAndClose((*rsp)->body.get(), kMaxAnswer);
  if (!body) return fail(body.error());
  const int status = (*rsp)->status_code;
  if (status >= 200 && status < 300) return body;
  ServiceError se{.StatusCode = status,
                  .Code = ShortCode((*rsp)->header.Get("X-Amzn-Errortype")),
                  .Message = {},
                  .RequestID = (*rsp)->header.Get("X-Amzn-Requestid")};
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object,
  // so the error then keeps just the status and header values.
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_object()) {
    for (const char* key : {"message", "Message"}) {
      if (auto it = doc.find(key); it != doc.end() && it->is_string()) se.Message = it->get<std::string>();
    }
    // The header's code wins; __type fills in only when that was empty.
    if (auto it = doc.find("__type"); se.Code.empty() && it != doc.end() && it->is_string()) {
      se.Code = ShortCode(it->get<std::string>());
    }
  }
  if (se.Code.empty()) se.Code = fmt::format("StatusCode{}", status);
  const std::string text = fmt::format("https response error StatusCode: {}, RequestID: {}, {}: {}", status,
                                       se.RequestID, se.Code, se.Message);
  return fail(errors::Typed(text, std::move(se)));
}

}  // namespace vexmor::glue
