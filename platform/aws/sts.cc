#include "platform/aws/sts.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/httpclient/client.h"
#include "platform/text/text.h"

namespace vexmor::aws {

namespace {

std::string FormBody(const Pairs& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += URIEncode(name, false) + "=" + URIEncode(value, false);
  }
  return out;
}

std::string Child(const pugi::xml_node& node, const char* name) { return node.child(name).child_value(); }

}  // namespace

STSClient::STSClient(STSOptions options) : options_(std::move(options)) {
  if (!options_.HTTP) options_.HTTP = httpclient::NewClient({.timeout = std::chrono::seconds(30)});
  if (!options_.Clock) options_.Clock = clock::Real();
}

Result<AssumeRoleOutput> STSClient::AssumeRole(const Context& ctx, const AssumeRoleInput& input) {
  Pairs params{{"Action", "AssumeRole"},
               {"Version", "2011-06-15"},
               {"RoleArn", input.RoleArn},
               {"RoleSessionName", input.RoleSessionName}};
  if (input.DurationSeconds) params.emplace_back("DurationSeconds", std::to_string(*input.DurationSeconds));
  if (!input.ExternalId.empty()) params.emplace_back("ExternalId", input.ExternalId);
  if (!input.Policy.empty()) params.emplace_back("Policy", input.Policy);
  return Call(ctx, "AssumeRole", params, true);
}

Result<AssumeRoleOutput> STSClient::AssumeRoleWithWebIdentity(const Context& ctx,
                                                              const AssumeRoleWithWebIdentityInput& input) {
  Pairs params{{"Action", "AssumeRoleWithWebIdentity"},
               {"Version", "2011-06-15"},
               {"RoleArn", input.RoleArn},
               {"RoleSessionName", input.RoleSessionName},
               {"WebIdentityToken", input.WebIdentityToken}};
  if (input.DurationSeconds) params.emplace_back("DurationSeconds", std::to_string(*input.DurationSeconds));
  return Call(ctx, "AssumeRoleWithWebIdentity", params, false);
}

Result<AssumeRoleOutput> STSClient::Call(const Context& ctx, const std::string& action, const Pairs& params,
                                         bool sign) {
  const std::string region = options_.Region.empty() ? "us-east-1" : options_.Region;
  const std::string endpoint = !options_.Endpoint.empty() ? options_.Endpoint
                               : options_.Region.empty()  ? std::string("https://sts.amazonaws.com")
                                                          : fmt::format("https://sts.{}.amazonaws.com", region);
  const std::string op = fmt::format("operation error STS: {}", action);
  auto url = httpclient::ParseURL(endpoint);
  if (!url) return Fail(errors::Wrapf(url.error(), "{}: invalid endpoint", op));
  if (url->escaped_path.empty()) url->escaped_path = "/";
  const std::string body = FormBody(params);

  httpclient::Request req;
  req.method = "POST";
  req.url = *url;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  if (sign) {
    if (!options_.Credentials) return Fail(errors::Errorf("{}: no credentials to sign with", op));
    auto creds = options_.Credentials->Retrieve(ctx);
    if (!creds) return Fail(errors::Wrapf(creds.error(), "{}: get credentials", op));
    SigningRequest sr{
        .method = "POST",
        .path = url->escaped_path,
        .query = {},
        .headers = {{"host", url->host}, {"content-type", "application/x-www-form-urlencoded; charset=utf-8"}},
        .payload_hash = Sha256Hex(body)};
    const std::string authorization = SignHeaders(sr, {region, "sts", options_.Clock->Now()}, creds->Keys, false);
    for (const auto& [name, value] : sr.headers) {
      if (name != "host" && name != "content-type") req.header.Set(name, value);
    }
    req.header.Set("Authorization", authorization);
  }
  req.body = httpclient::BytesBody(body);
  req.ctx = ctx;
  auto rsp = options_.HTTP->Do(std::move(req));
  if (!rsp) return Fail(errors::Wrap(rsp.error(), op));
  // STS answers are small; a peer that sends more is not STS.
  auto text = httpclient::ReadAllAndClose((*rsp)->body.get());
  if (!text) return Fail(errors::Wrap(text.error(), op));
  pugi::xml_document doc;
  const bool parsed = !text->empty() && text->size() <= (1 << 20) && doc.load_buffer(text->data(), text->size());
  const int status = (*rsp)->status_code;
  if (status < 200 || status >= 300) {
    STSError se{.StatusCode = status, .Code = "", .Message = "", .RequestID = (*rsp)->header.Get("X-Amzn-Requestid")};
    if (parsed) {
      auto err = doc.child("ErrorResponse").child("Error");
      se.Code = Child(err, "Code");
      se.Message = Child(err, "Message");
      if (se.RequestID.empty()) se.RequestID = Child(doc.child("ErrorResponse"), "RequestId");
    }
    return Fail(errors::Typed(fmt::format("{}, https response error StatusCode: {}, RequestID: {}, api error {}: {}",
                                          op, status, se.RequestID, se.Code.empty() ? "Unknown" : se.Code, se.Message),
                              se));
  }
  if (!parsed) return Fail(errors::Errorf("{}: answer is not an STS document", op));
  auto result = doc.child(fmt::format("{}Response", action).c_str()).child(fmt::format("{}Result", action).c_str());
  if (!result) return Fail(errors::Errorf("{}: answer is not an STS document", op));
  AssumeRoleOutput out;
  if (auto c = result.child("Credentials")) {
    STSCredentials creds{.AccessKeyId = Child(c, "AccessKeyId"),
                         .SecretAccessKey = Child(c, "SecretAccessKey"),
                         .SessionToken = Child(c, "SessionToken"),
                         .Expiration = std::nullopt};
    if (auto exp = text::ParseRFC3339(Child(c, "Expiration"))) creds.Expiration = *exp;
    out.Credentials = std::move(creds);
  }
  return out;
}

Result<ExpiringCredentials> FromSTS(const std::string& action, const AssumeRoleOutput& out) {
  if (!out.Credentials) return Fail(errors::Errorf("operation error STS: {}: answer holds no credentials", action));
  const auto& c = *out.Credentials;
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
    return Fail(errors::Errorf("operation error STS: {}: answer holds incomplete credentials", action));
  }
  return ExpiringCredentials{.Keys = {c.AccessKeyId, c.SecretAccessKey, c.SessionToken},
                             .CanExpire = c.Expiration.has_value(),
                             .Expires = c.Expiration.value_or(Time{})};
}

}  // namespace vexmor::aws
