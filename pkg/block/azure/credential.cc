/*
 * Turns a service principal's client secret into bearer tokens for storage requests. The factory
 * reads and checks the environment once, builds the token endpoint's URL and returns a closure
 * over one shared credential object. No request is sent at that point: the first call of the
 * closure posts the form, and later calls answer from the cached token while it has enough life
 * left. A mutex guards the cache, so the closure may be called from several threads.
 */
#include "pkg/block/azure/credential.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/httpclient/url.h"

namespace vexmor::block::azure {

namespace {

constexpr size_t kMaxTokenAnswer = 64 * 1024;
constexpr auto kRefreshBefore = std::chrono::minutes(5);

// An unset variable and one set to the empty string both come back as "", so callers test just for
// emptiness.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A tenant is a GUID or a domain name; anything else could change the token request's path.
bool ValidTenant(const std::string& tenant) {
  // Dots are legal in a domain name, so the character check lets them through and ".." has to be
  // refused on its own.
  return !tenant.empty() && tenant.size() <= 256 && tenant.find("..") == std::string::npos &&
         std::ranges::all_of(tenant, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.'; });
}

class ClientSecretCredential {
 public:
  ClientSecretCredential(std::string token_url, std::string client_id, std::string secret,
                         std::shared_ptr<httpclient::Doer> http)
      : token_url_(std::move(token_url)), client_id_(std::move(client_id)), secret_(std::move(secret)),
        http_(std::move(http)) {}

  Result<std::string> Token(const Context& ctx) {
    // The lock is held across the HTTP exchange as well. Callers that arrive during a refresh wait
    // for it and then find the new token instead of each sending a request.
    std::lock_guard lock(mu_);
    // With an answer of expires_in 3600 the token is reused for 3300 seconds. One that lives five
    // minutes or less is returned to its caller but fails this test on the next call, which
    // fetches again.
    if (!token_.empty() && std::chrono::system_clock::now() + kRefreshBefore < expires_) return token_;
    const std::string form = "grant_type=client_credentials&client_id=" + httpclient::QueryEscape(client_id_) +
                             "&client_secret=" + httpclient::QueryEscape(secret_) +
                             "&scope=" + httpclient::QueryEscape("https://storage.azure.com/.default");
    httpwire::HttpRequest req{.method = "POST",
                              .url = token_url_,
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = nullptr,
                              .body_length = 0,
                              .body_bytes = form,
                              .body_view = std::nullopt};
    auto rsp = httpwire::Send(*http_, ctx, req);
    if (!rsp) return Fail(errors::Wrap(rsp.error(), "get token"));
    // The body is read before the status is checked, so a failed or oversized read is reported
    // ahead of a status other than 200.
    auto body = ReadLimited(**rsp, kMaxTokenAnswer);
    if (!body) return Fail(errors::Wrap(body.error(), "get token: read answer"));
    if ((*rsp)->status_code != 200) return Fail(errors::Errorf("get token: status {}", (*rsp)->status_code));
    try {
      const auto j = nlohmann::json::parse(*body);
      const std::string token = j.at("access_token").get<std::string>();
      const auto& exp = j.at("expires_in");
      // The lifetime is accepted as a JSON number or as a string, such as 3599 or "3599". Text
      // that std::stoll cannot convert throws and ends in the handler below.
      const int64_t seconds = exp.is_string() ? std::stoll(exp.get<std::string>()) : exp.get<int64_t>();
      if (token.empty() || seconds <= 0) return Fail(errors::New("get token: answer without a token"));
      // The cache changes only after both fields have passed their checks, so a failed refresh
      // leaves the previous token and expiry as they were.
      token_ = token;
      expires_ = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
      return token_;
    } catch (const std::exception&) {
      return Fail(errors::New("get token: answer is not a token"));
    }
  }

 private:
  const std::string token_url_;
  const std::string client_id_;
  const std::string secret_;
  const std::shared_ptr<httpclient::Doer> http_;
  std::mutex mu_;
  std::string token_;
  Time expires_{};
};

}  // namespace

Result<TokenSource> NewDefaultAzureCredential(std::shared_ptr<httpclient::Doer> http) {
  const std::string tenant = Env("AZURE_TENANT_ID"), client = Env("AZURE_CLIENT_ID"),
                    secret = Env("AZURE_CLIENT_SECRET");
  // The variables are checked in this order, so with several unset the error names the first.
  for (const auto& [name, value] : {std::pair{"AZURE_TENANT_ID", &tenant}, std::pair{"AZURE_CLIENT_ID", &client},
                                    std::pair{"AZURE_CLIENT_SECRET", &secret}}) {
    if (value->empty()) return Fail(errors::Errorf("no default credential: {} is not set", name));
  }
  if (!ValidTenant(tenant)) return Fail(errors::New("no default credential: AZURE_TENANT_ID is not a tenant id"));
  std::string authority = Env("AZURE_AUTHORITY_HOST");
  if (authority.empty()) authority = "https://login.microsoftonline.com";
  while (authority.ends_with('/')) authority.pop_back();
  auto url = httpclient::ParseURL(authority);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return Fail(errors::New("no default credential: AZURE_AUTHORITY_HOST is not an http(s) URL"));
  }
  auto cred = std::make_shared<ClientSecretCredential>(authority + "/" + tenant + "/oauth2/v2.0/token", client,
                                                       secret, std::move(http));
  // The closure owns the credential through the shared pointer, so copies of it share one cache
  // and keep it alive.
  return TokenSource([cred](const Context& ctx) { return cred->Token(ctx); });
}

}  // namespace vexmor::block::azure
