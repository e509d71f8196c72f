/*
 * Obtains OAuth2 access tokens for storage and reads values from the metadata server. A service
 * account key is parsed from JSON and signs a JWT that is posted to the key's token endpoint; the
 * other fetching source asks the metadata server. Both derive from CachingSource, whose Token
 * returns the kept token while it is fresh and otherwise runs Fetch, which calls the derived
 * Request and parses the answer. Rejected credentials carry ErrInvalidCredentials as a cause, and
 * failed fetches carry ErrTokenRequest.
 */
#include "platform/gcs/auth.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/httpclient/url.h"
#include "platform/text/text.h"

namespace vexmor::gcs {

namespace {

// A token answer larger than this is not a token answer.
constexpr size_t kMaxTokenAnswer = 64 * 1024;

// WithCauses is used instead of Wrap because the sentinel's text comes first here and the reason
// after it; errors::Is still finds the sentinel.
Error InvalidCredentials(std::string_view why) {
  return errors::WithCauses(fmt::format("{}: {}", ErrInvalidCredentials.Message(), why), {ErrInvalidCredentials});
}

// A missing field and one that is not a string both come back empty, so callers need a single test
// for either.
std::string StringField(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<ServiceAccount> ParseServiceAccountJSON(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which the next line turns into an
  // ordinary error.
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Fail(InvalidCredentials("credentials are not a JSON object"));
  const std::string type = StringField(j, "type");
  if (type != "service_account") {
    return Fail(InvalidCredentials(
        fmt::format("credentials of type {} are not a service account key", text::Quote(type.substr(0, 64)))));
  }
  // The values are matched by position, so their order must follow the fields of ServiceAccount.
  ServiceAccount account{StringField(j, "client_email"), StringField(j, "private_key"),
                         StringField(j, "private_key_id"), StringField(j, "token_uri"), StringField(j, "project_id")};
  if (account.ClientEmail.empty()) return Fail(InvalidCredentials("service account has no client_email"));
  if (account.PrivateKeyPEM.empty()) return Fail(InvalidCredentials("service account has no private_key"));
  if (account.TokenURI.empty()) account.TokenURI = std::string(kDefaultTokenURI);
  return account;
}

Result<ServiceAccount> ReadServiceAccountFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(InvalidCredentials(fmt::format("cannot read credentials file {}", path)));
  std::ostringstream text;
  text << in.rdbuf();
  auto account = ParseServiceAccountJSON(text.str());
  // Wrapping adds the path and keeps the cause, so errors::Is still finds ErrInvalidCredentials.
  if (!account) return Fail(errors::Wrapf(account.error(), "credentials file {}", path));
  return account;
}

// Signs data with RSA and SHA-256 and returns the raw signature bytes. The unique_ptrs free the
// OpenSSL objects on every return path.
Result<std::string> SignRS256(std::string_view private_key_pem, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), &BIO_free);
  if (!bio) return Fail(errors::New("sign: out of memory"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  // Another key type, such as an elliptic curve key, may parse well but could not produce the
  // signature that the "RS256" header announces.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return Fail(InvalidCredentials("private key is not an RSA key in PEM form"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest signature size; the
  // second call below signs. For a 2048-bit key the size is 256 bytes.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(errors::New("sign: RSA-SHA256 failed"));
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(errors::New("sign: RSA-SHA256 failed"));
  }
  // The second call stores the length it really wrote, which may be below the reported maximum.
  signature.resize(size);
  return signature;
}

// Turns standard Base64 into the unpadded URL alphabet that JWTs use. For example, the bytes FB FF
// encode as "+/8=" and come out as "-_8".
std::string Base64URL(std::string_view bytes) {
  std::string s = text::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> MakeJWTAssertion(const ServiceAccount& account, std::string_view scope, Time now) {
  nlohmann::ordered_json header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (!account.PrivateKeyID.empty()) header["kid"] = account.PrivateKeyID;
  // JWT times are whole seconds since the Unix epoch. With iat 1000 the assertion expires at 4600,
  // one hour later.
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const nlohmann::ordered_json claims{
      {"iss", account.ClientEmail}, {"scope", scope}, {"aud", account.TokenURI}, {"exp", iat + 3600}, {"iat", iat}};
  // The signature covers exactly this text, so the same string is signed and sent; serialising the
  // JSON again could change bytes and break verification.
  const std::string signed_part = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
  auto signature = SignRS256(account.PrivateKeyPEM, signed_part);
  if (!signature) return Fail(signature.error());
  return signed_part + "." + Base64URL(*signature);
}

namespace {

class NoAuthSource final : public TokenSource {
 public:
  // Success with an empty string means that there is no token to send; it is not a failure.
  Result<std::string> Token(const Context&) override { return std::string(); }
};

// Reads an answer of at most kMaxTokenAnswer bytes and closes it.
Result<std::string> ReadCapped(httpclient::Response& rsp) {
  auto body = httpclient::ReadAllAndClose(rsp.body.get(), kMaxTokenAnswer);
  if (!body) return Fail(body.error());
  return body;
}

// Puts ErrTokenRequest first among the causes and the underlying error, if there is one, after it,
// so errors::Is can match either.
Error TokenError(std::string_view why, std::optional<Error> cause = std::nullopt) {
  std::vector<Error> causes{ErrTokenRequest};
  if (cause) causes.push_back(*cause);
  return errors::WithCauses(fmt::format("{}: {}", ErrTokenRequest.Message(), why), causes);
}

// A token source that keeps the token it was given until a minute before it expires and asks
// for another through Request, whose answer is an OAuth2 token answer.
class CachingSource : public TokenSource {
 public:
  explicit CachingSource(std::function<Time()> now) : now_(std::move(now)) {}

  Result<std::string> Token(const Context& ctx) override {
    // One fetch at a time: concurrent callers of an expired token wait for the same answer
    // instead of each asking the token endpoint.
    std::lock_guard lock(mu_);
    // The minute of margin keeps a token from running out while a request is using it. One fetched
    // at second 0 with a life of 3600 is reused until just before second 3540. A life of 60
    // seconds or less is never reused, so each call fetches.
    if (!token_.empty() && now_() + std::chrono::minutes(1) < expiry_) return token_;
    if (Error err = Fetch(ctx)) return Fail(err);
    return token_;
  }

 protected:
  // Runs with mu_ held, so an override must not call Token on the same source, which would lock
  // the mutex twice. Expiry is counted from the same now that is passed in.
  virtual Result<httpclient::ResponsePtr> Request(const Context& ctx, Time now) = 0;

 private:
  Error Fetch(const Context& ctx) {
    // The time is taken before the request, so a slow answer makes the token expire early by this
    // clock and not late.
    const Time now = now_();
    auto rsp = Request(ctx, now);
    if (!rsp) return TokenError(rsp.error().Message(), rsp.error());
    auto body = ReadCapped(**rsp);
    if (!body) return TokenError(body.error().Message(), body.error());
    // Parsing comes before the status check because an error answer may hold JSON too. A body that
    // is not JSON gives a discarded value, and then only the status text is reported.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if ((*rsp)->status_code != 200) {
      // The endpoint's own error code and description say why; the request is not repeated.
      std::string why = (*rsp)->status;
      if (j.is_object()) {
        const std::string code = StringField(j, "error"), description = StringField(j, "error_description");
        if (!code.empty()) why += ": " + code;
        if (!description.empty()) why += " (" + description + ")";
      }
      return TokenError(why);
    }
    const std::string token = j.is_object() ? StringField(j, "access_token") : std::string();
    if (token.empty()) return TokenError("answer holds no access_token");
    int64_t expires_in = 3600;
    // A token was found, so j is an object here. An absent or non-integer expires_in, such as the
    // string "600", leaves the default of one hour.
    if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer()) expires_in = it->get<int64_t>();
    token_ = token;
    // The clamp turns a negative life into 0 and caps a huge one at 86400 seconds, which also
    // keeps the addition from overflowing. Both members are set only after all checks, so a failed
    // fetch changes neither.
    expiry_ = now + std::chrono::seconds(std::clamp<int64_t>(expires_in, 0, 24 * 3600));
    return {};
  }

  const std::function<Time()> now_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_
  Time expiry_{};      // guarded by mu_
};

// Exchanges a self-signed JWT for an access token at the account's token endpoint.
class ServiceAccountSource final : public CachingSource {
 public:
  ServiceAccountSource(ServiceAccount account, std::shared_ptr<httpclient::Doer> http, std::function<Time()> now)
      : CachingSource(std::move(now)), account_(std::move(account)), http_(std::move(http)) {}

 private:
  Result<httpclient::ResponsePtr> Request(const Context& ctx, Time now) override {
    // A new assertion is signed for each fetch, because its issue and expiry times come from now.
    auto assertion = MakeJWTAssertion(account_, kStorageScope, now);
    if (!assertion) return Fail(assertion.error());
    auto url = httpclient::ParseURL(account_.TokenURI);
    if (!url) return Fail(url.error());
    httpclient::Request req{.method = "POST", .url = *url, .header = {}, .body = nullptr, .ctx = ctx};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body =
        httpclient::BytesBody("grant_type=" + httpclient::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                              "&assertion=" + httpclient::QueryEscape(*assertion));
    return http_->Do(std::move(req));
  }

  const ServiceAccount account_;
  const std::shared_ptr<httpclient::Doer> http_;
};

// Asks for the token of the machine's default service account. No key is involved, so the time
// passed to Request goes unused.
class MetadataSource final : public CachingSource {
 public:
  MetadataSource(std::string host, std::shared_ptr<httpclient::Doer> http, std::function<Time()> now)
      : CachingSource(std::move(now)), host_(std::move(host)), http_(std::move(http)) {}

 private:
  Result<httpclient::ResponsePtr> Request(const Context& ctx, Time) override {
    auto url =
        httpclient::ParseURL(fmt::format("http://{}/computeMetadata/v1/instance/service-accounts/default/"
                                         "token?scopes={}",
                                         host_, httpclient::QueryEscape(kStorageScope)));
    if (!url) return Fail(url.error());
    httpclient::Request req{.method = "GET", .url = *url, .header = {}, .body = nullptr, .ctx = ctx};
    // The metadata server refuses requests that lack this header.
    req.header.Set("Metadata-Flavor", "Google");
    return http_->Do(std::move(req));
  }

  const std::string host_;
  const std::shared_ptr<httpclient::Doer> http_;
};

}  // namespace

TokenSourcePtr NoAuth() { return std::make_shared<NoAuthSource>(); }

std::string MetadataHost() {
  for (const char* name : {"GCE_METADATA_HOST", "GCE_METADATA_IP"}) {
    // A variable that is set but empty counts as unset, so the next name is tried and then the
    // fixed link-local address.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "169.254.169.254";
}

// The path is appended after "computeMetadata/v1/", so it should not begin with "/". Nothing is
// cached: each call sends a request.
Result<std::string> ReadMetadata(const Context& ctx, httpclient::Doer& http, const std::string& host,
                                 std::string_view path) {
  auto url = httpclient::ParseURL(fmt::format("http://{}/computeMetadata/v1/{}", host, path));
  if (!url) return Fail(url.error());
  httpclient::Request req{.method = "GET", .url = *url, .header = {}, .body = nullptr, .ctx = ctx};
  req.header.Set("Metadata-Flavor", "Google");
  auto rsp = http.Do(std::move(req));
  if (!rsp) return Fail(errors::Wrapf(rsp.error(), "metadata: {}", path));
  // The body is read before the status is checked, so it is closed for error answers too; a failed
  // read is therefore reported ahead of a bad status.
  auto body = ReadCapped(**rsp);
  if (!body) return Fail(errors::Wrapf(body.error(), "metadata: {}", path));
  if ((*rsp)->status_code != 200) return Fail(errors::Errorf("metadata: {}: {}", path, (*rsp)->status));
  return body;
}

// No request is sent here; the first Token call makes the first fetch.
TokenSourcePtr NewMetadataTokenSource(std::string host, std::shared_ptr<httpclient::Doer> http,
                                      std::function<Time()> now) {
  return std::make_shared<MetadataSource>(std::move(host), std::move(http), std::move(now));
}

// The private key is not parsed until the first Token call, so a malformed one shows up there, as
// an error that matches both ErrTokenRequest and ErrInvalidCredentials.
TokenSourcePtr NewServiceAccountTokenSource(ServiceAccount account, std::shared_ptr<httpclient::Doer> http,
                                            std::function<Time()> now) {
  return std::make_shared<ServiceAccountSource>(std::move(account), std::move(http), std::move(now));
}

}  // namespace vexmor::gcs
