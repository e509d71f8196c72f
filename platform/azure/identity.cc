#include "platform/azure/identity.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/httpclient/http.h"
#include "platform/httpclient/url.h"

namespace vexmor::azure {

namespace {

constexpr std::string_view kDefaultAuthorityHost = "https://login.microsoftonline.com/";
constexpr std::string_view kDefaultIMDSHost = "http://169.254.169.254";
constexpr auto kRefreshBefore = std::chrono::minutes(5);
// A token answer is a few kilobytes; more is not an answer to read into memory.
constexpr size_t kMaxTokenAnswerBytes = 64 * 1024;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Every byte but the unreserved ones as %XX: a form field, a query value or the Authorization header.
std::string Encode(std::string_view s) { return httpclient::QueryEscape(s); }

// Whether host (with its port, as a URL holds it) names this machine.
bool IsLoopback(std::string_view host) {
  if (host.starts_with("[::1]")) return true;
  host = host.substr(0, host.find(':'));
  // An address of 127/8, not a name that merely starts like one ("127.example.com").
  return host == "localhost" || (host.starts_with("127.") &&
                                 std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); }));
}

// A tenant is a GUID or a domain name; anything else could change the token request's path.
bool ValidTenant(std::string_view tenant) {
  return !tenant.empty() && tenant.size() <= 256 && tenant.find("..") == std::string_view::npos &&
         std::ranges::all_of(tenant, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.'; });
}

int64_t Seconds(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return -1;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
  return -1;
}

struct Token {
  std::string value;
  clock::TimePoint expires;
};

// One token request; the answer's token and when it expires ("expires_in" seconds from now, or
// "expires_on" seconds since the epoch, as managed identity endpoints answer).
Result<Token> RequestToken(httpclient::Doer& doer, httpclient::Request req, clock::TimePoint now) {
  req.header.Set("Accept", "application/json");
  auto rsp = doer.Do(std::move(req));
  if (!rsp) return Fail(errors::Wrap(rsp.error(), "requesting a token"));
  auto body = httpclient::ReadAllAndClose((*rsp)->body.get(), kMaxTokenAnswerBytes);
  if (!body) return Fail(errors::Wrap(body.error(), "requesting a token"));
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if ((*rsp)->status_code != 200) {
    // The error code says what is wrong without echoing anything secret.
    std::string code = doc.is_object() && doc.contains("error") && doc["error"].is_string()
                           ? doc["error"].get<std::string>()
                           : std::string();
    return Fail(errors::Errorf("requesting a token: the authority answered {}{}", (*rsp)->status_code,
                               code.empty() ? "" : " " + code));
  }
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string() ||
      doc["access_token"].get_ref<const std::string&>().empty()) {
    return Fail(errors::New("requesting a token: the answer holds no access token"));
  }
  clock::TimePoint expires = now + std::chrono::hours(1);
  if (int64_t in = Seconds(doc, "expires_in"); in >= 0) {
    expires = now + std::chrono::seconds(in);
  } else if (int64_t on = Seconds(doc, "expires_on"); on >= 0) {
    expires = clock::TimePoint(std::chrono::seconds(on));
  }
  return Token{doc["access_token"].get<std::string>(), expires};
}

// Holds the last token of a source until five minutes before it expires.
class TokenCache {
 public:
  using Fetch = std::function<Result<Token>(const Context& ctx, clock::TimePoint now)>;
  TokenCache(Fetch fetch, std::shared_ptr<clock::Clock> clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

  Result<std::string> Get(const Context& ctx) {
    std::lock_guard lock(mu_);
    const auto now = clock_->Now();
    if (token_ && now + kRefreshBefore < token_->expires) return token_->value;
    auto fresh = fetch_(ctx, now);
    if (!fresh) return Fail(fresh.error());
    token_ = *std::move(fresh);
    return token_->value;
  }

 private:
  const Fetch fetch_;
  std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;
  std::optional<Token> token_;
};

// A client-credentials grant of the tenant's authority: with the secret, or with the assertion
// that the file holds when it is read.
Result<TokenCache::Fetch> ClientCredentials(const std::string& tenant, const std::string& client_id,
                                            const std::string& secret, const std::string& assertion_file,
                                            const std::string& scope, std::shared_ptr<httpclient::Doer> doer) {
  if (!ValidTenant(tenant)) return Fail(errors::New("AZURE_TENANT_ID is not a tenant id"));
  std::string authority = Env("AZURE_AUTHORITY_HOST");
  if (authority.empty()) authority = kDefaultAuthorityHost;
  if (!authority.ends_with('/')) authority += '/';
  auto token_url =
      httpclient::ParseURL(fmt::format("{}{}/oauth2/v2.0/token", authority, httpclient::PathSegmentEscape(tenant)));
  // The secret or assertion goes to this host: over TLS, unless it never leaves the machine.
  if (!token_url || (token_url->scheme != "https" && !(token_url->scheme == "http" && IsLoopback(token_url->host)))) {
    return Fail(errors::New("AZURE_AUTHORITY_HOST is not an https URL"));
  }
  return TokenCache::Fetch([url = *token_url, client_id, secret, assertion_file, scope, doer](
                               const Context& ctx, clock::TimePoint now) -> Result<Token> {
    std::string form =
        fmt::format("grant_type=client_credentials&client_id={}&scope={}", Encode(client_id), Encode(scope));
    if (!assertion_file.empty()) {
      std::ifstream in(assertion_file);
      std::stringstream assertion;
      assertion << in.rdbuf();
      if (!in) return Fail(errors::Errorf("reading the federated token file {} failed", assertion_file));
      form += "&client_assertion_type=" + Encode("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
              "&client_assertion=" + Encode(assertion.str());
    } else {
      form += "&client_secret=" + Encode(secret);
    }
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = httpclient::BytesBody(std::move(form));
    req.ctx = ctx;
    return RequestToken(*doer, std::move(req), now);
  });
}

// The managed identity of the host: the endpoint that IDENTITY_ENDPOINT and IDENTITY_HEADER name
// (App Service, Container Apps, Arc), else the instance metadata service.
Result<TokenCache::Fetch> ManagedIdentity(const std::string& client_id, const std::string& resource,
                                          std::shared_ptr<httpclient::Doer> doer) {
  const std::string identity_endpoint = Env("IDENTITY_ENDPOINT");
  const std::string identity_header = Env("IDENTITY_HEADER");
  std::string base;
  std::string query;
  if (!identity_endpoint.empty() && !identity_header.empty()) {
    base = identity_endpoint;
    query = "api-version=2019-08-01&resource=" + Encode(resource);
  } else {
    base = Env("AZURE_POD_IDENTITY_AUTHORITY_HOST");
    if (base.empty()) base = kDefaultIMDSHost;
    while (base.ends_with('/')) base.pop_back();
    base += "/metadata/identity/oauth2/token";
    query = "api-version=2018-02-01&resource=" + Encode(resource);
  }
  if (!client_id.empty()) query += "&client_id=" + Encode(client_id);
  auto url = httpclient::ParseURL(base);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return Fail(errors::New("the managed identity endpoint is not an http URL"));
  }
  url->raw_query = query;
  return TokenCache::Fetch(
      [url = *url, identity_header, doer](const Context& ctx, clock::TimePoint now) -> Result<Token> {
        httpclient::Request req;
        req.method = "GET";
        req.url = url;
        if (!identity_header.empty()) {
          req.header.Set("X-IDENTITY-HEADER", identity_header);
        } else {
          req.header.Set("Metadata", "true");
        }
        req.ctx = ctx;
        return RequestToken(*doer, std::move(req), now);
      });
}

}  // namespace

Result<TokenSource> NewDefaultAzureCredential(std::string_view scope, std::shared_ptr<httpclient::Doer> http,
                                              std::shared_ptr<clock::Clock> clock) {
  constexpr std::string_view kDefaultSuffix = "/.default";
  if (!scope.ends_with(kDefaultSuffix) || scope.size() == kDefaultSuffix.size()) {
    return Fail(errors::Errorf("the token scope {} does not end in {}", scope, kDefaultSuffix));
  }
  // Managed identity endpoints take the resource that the scope names.
  const std::string resource(scope.substr(0, scope.size() - kDefaultSuffix.size()));
  const std::string tenant = Env("AZURE_TENANT_ID");
  const std::string client_id = Env("AZURE_CLIENT_ID");
  const std::string secret = Env("AZURE_CLIENT_SECRET");
  const std::string assertion_file = Env("AZURE_FEDERATED_TOKEN_FILE");
  auto fetch = !tenant.empty() && !client_id.empty() && (!secret.empty() || !assertion_file.empty())
                   ? ClientCredentials(tenant, client_id, secret, assertion_file, std::string(scope), http)
                   : ManagedIdentity(client_id, resource, http);
  if (!fetch) return Fail(fetch.error());
  auto cache = std::make_shared<TokenCache>(*std::move(fetch), clock ? std::move(clock) : clock::Real());
  return TokenSource([cache](const Context& ctx) { return cache->Get(ctx); });
}

}  // namespace vexmor::azure
