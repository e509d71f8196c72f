/*
 * Authorizes requests with a bearer token obtained for a service principal's secret or a federated
 * token file, both named by environment variables. DefaultCredentialAuthorizer checks the
 * variables and URLs without sending anything, then returns a function that holds a shared
 * EntraTokenSource. Each call of that function asks the source for a token, which comes from its
 * cache or from a form POST to the authority, and wraps it as an Authorization value. Copies of
 * the function share one source, and with it the cache and its mutex.
 */
#include "pkg/kv/cosmosdb/credentials.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/httpclient/url.h"

namespace vexmor::kv::cosmosdb {

namespace {

constexpr std::string_view kDefaultAuthorityHost = "https://login.microsoftonline.com/";
// With this margin a token granted for 3600 seconds is reused for just under 3300, and one granted
// for 200 seconds is due for renewal as soon as it arrives.
constexpr auto kRefreshBefore = std::chrono::minutes(5);
// Bounds how much of an answer is read into memory: 1 MiB.
constexpr size_t kMaxTokenAnswerBytes = 1u << 20;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Every byte but the unreserved ones as %XX: a form field or the Authorization header.
std::string Encode(std::string_view s) { return httpclient::QueryEscape(s); }

// Whether host (with its port, as a URL holds it) names this machine.
bool IsLoopback(std::string_view host) {
  // The bracketed IPv6 form is tested first, since cutting at the first colon would leave just "["
  // of it. For other hosts the cut drops the port: "localhost:8080" becomes "localhost".
  if (host.starts_with("[::1]")) return true;
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

struct Token {
  std::string value;
  // A point on the source's own clock, so a test clock governs expiry as well.
  clock::TimePoint expires;
};

// Client-credentials grants against the authority, for one tenant, client and scope.
class EntraTokenSource {
 public:
  EntraTokenSource(httpclient::URL token_url, std::string client_id, std::string scope, std::string secret,
                   std::string assertion_file, std::shared_ptr<httpclient::Doer> doer,
                   std::shared_ptr<clock::Clock> clock)
      : token_url_(std::move(token_url)),
        client_id_(std::move(client_id)),
        scope_(std::move(scope)),
        secret_(std::move(secret)),
        assertion_file_(std::move(assertion_file)),
        doer_(std::move(doer)),
        clock_(std::move(clock)) {}

  // The mutex stays held during the fetch, so callers that arrive meanwhile wait and then find the
  // new token instead of each requesting one. A failed fetch leaves token_ as it was and is not
  // remembered; the next call tries again.
  Result<std::string> Get(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (token_ && clock_->Now() + kRefreshBefore < token_->expires) return token_->value;
    auto fresh = Fetch(ctx);
    if (!fresh) return Fail(fresh.error());
    token_ = *std::move(fresh);
    return token_->value;
  }

 private:
  Result<Token> Fetch(const Context& ctx) {
    std::string form = fmt::format("grant_type=client_credentials&client_id={}&scope={}", Encode(client_id_),
                                   Encode(scope_));
    if (!assertion_file_.empty()) {
      std::ifstream in(assertion_file_);
      std::stringstream assertion;
      assertion << in.rdbuf();
      // A file that cannot be opened leaves this stream in a failed state, which is caught here
      // before an empty assertion is sent.
      if (!in) return Fail(errors::Errorf("reading the federated token file {} failed", assertion_file_));
      form += "&client_assertion_type=" + Encode("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
              "&client_assertion=" + Encode(assertion.str());
    } else {
      form += "&client_secret=" + Encode(secret_);
    }
    httpclient::Request req;
    req.method = "POST";
    req.url = token_url_;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.header.Set("Accept", "application/json");
    req.body = httpclient::BytesBody(std::move(form));
    req.ctx = ctx;
    // Taken before the request, so time on the wire shortens the assumed lifetime: with 3600
    // seconds granted and a 10 second round trip, the token counts as expired 3590 seconds after
    // it arrives.
    const auto now = clock_->Now();
    auto rsp = doer_->Do(std::move(req));
    if (!rsp) return Fail(errors::Wrap(rsp.error(), "requesting a token"));
    // Read before the status is examined, because a refusal carries its error code in the body.
    auto body = httpclient::ReadAllAndClose((*rsp)->body.get(), kMaxTokenAnswerBytes);
    if (!body) return Fail(errors::Wrap(body.error(), "requesting a token"));
    // The last argument turns parse exceptions off. Malformed JSON yields a value that is not an
    // object, which both branches below handle.
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if ((*rsp)->status_code != 200) {
      // The service's error code says what is wrong without echoing anything secret.
      std::string code = doc.is_object() ? doc.value("error", std::string()) : std::string();
      return Fail(errors::Errorf("requesting a token: the authority answered {}{}", (*rsp)->status_code,
                                 code.empty() ? "" : " " + code));
    }
    if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string()) {
      return Fail(errors::New("requesting a token: the answer holds no access token"));
    }
    // An answer without a lifetime counts as one hour. The number may also come as a string, and
    // text that does not start with a number gives 0.
    int64_t expires_in = 3600;
    if (auto e = doc.find("expires_in"); e != doc.end()) {
      if (e->is_number_integer()) expires_in = e->get<int64_t>();
      else if (e->is_string()) expires_in = std::strtoll(e->get<std::string>().c_str(), nullptr, 10);
    }
    // A negative lifetime is raised to 0. Such a token still serves the call that fetched it, but
    // the next call fetches another.
    return Token{doc["access_token"].get<std::string>(), now + std::chrono::seconds(std::max<int64_t>(expires_in, 0))};
  }

  const httpclient::URL token_url_;
  const std::string client_id_;
  const std::string scope_;
  const std::string secret_;
  const std::string assertion_file_;
  std::shared_ptr<httpclient::Doer> doer_;
  std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;
  std::optional<Token> token_;
};

}  // namespace

Result<Authorizer> DefaultCredentialAuthorizer(std::string_view endpoint, std::shared_ptr<httpclient::Doer> doer,
                                               std::shared_ptr<clock::Clock> clock) {
  const std::string tenant = Env("AZURE_TENANT_ID");
  const std::string client_id = Env("AZURE_CLIENT_ID");
  const std::string secret = Env("AZURE_CLIENT_SECRET");
  const std::string assertion_file = Env("AZURE_FEDERATED_TOKEN_FILE");
  // Both ids are required, plus at least one of the two proofs of identity; a variable set to
  // nothing counts as missing.
  if (tenant.empty() || client_id.empty() || (secret.empty() && assertion_file.empty())) {
    return Fail(errors::New(
        "no Azure credential found: set AZURE_TENANT_ID and AZURE_CLIENT_ID with AZURE_CLIENT_SECRET or "
        "AZURE_FEDERATED_TOKEN_FILE, or give the account key"));
  }
  auto account = httpclient::ParseURL(endpoint);
  if (!account || account->host.empty()) return Fail(errors::New("the endpoint is not a URL"));
  std::string authority = Env("AZURE_AUTHORITY_HOST");
  if (authority.empty()) authority = kDefaultAuthorityHost;
  if (!authority.ends_with('/')) authority += '/';
  auto token_url = httpclient::ParseURL(fmt::format("{}{}/oauth2/v2.0/token", authority,
                                                    httpclient::PathSegmentEscape(tenant)));
  // The secret or assertion goes to this host: over TLS, unless it never leaves the machine.
  if (!token_url || (token_url->scheme != "https" && !(token_url->scheme == "http" && IsLoopback(token_url->host)))) {
    return Fail(errors::New("AZURE_AUTHORITY_HOST is not an https URL"));
  }
  auto source = std::make_shared<EntraTokenSource>(
      *std::move(token_url), client_id, fmt::format("{}://{}/.default", account->scheme, account->host),
      secret, assertion_file, std::move(doer), clock ? std::move(clock) : clock::Real());
  // The four string arguments go unused because the token does not depend on the individual
  // request. The whole value is escaped, separators included, and so begins
  // "type%3Daad%26ver%3D1.0%26sig%3D".
  return Authorizer([source](const Context& ctx, std::string_view, std::string_view, std::string_view,
                             std::string_view) -> Result<std::string> {
    auto token = source->Get(ctx);
    if (!token) return Fail(token.error());
    return Encode("type=aad&ver=1.0&sig=" + *token);
  });
}

}  // namespace vexmor::kv::cosmosdb
