/*
 * Implements the providers that fetch AWS credentials from a service, in two pairs. WebIdentity
 * and AssumeRoleCreds send a role request through an STSClient and convert its answer with
 * FromSTS; Container and InstanceMetadata make HTTP requests with Fetch and parse the last body
 * with DecodeCredentials. Retrieve keeps nothing between calls, so each call starts from the
 * source again and reuse is left to a cache put in front, such as the one from
 * NewCredentialsCache. Failures come back as errors wrapped with the source's name.
 */
#include "platform/aws/providers.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/httpclient/client.h"
#include "platform/text/text.h"

namespace vexmor::aws {

namespace {

using json = nlohmann::json;

// Metadata answers are a few hundred bytes; a peer that sends more is not the metadata service.
constexpr size_t kMaxAnswer = 64 << 10;

// Returns the file's text without trailing newlines, carriage returns and spaces, so that a token
// saved with a final line end still works in a request: "abc \r\n" gives "abc". Leading and inner
// characters stay. A file with nothing else in it is an error, and the errors give the path but
// not the content.
Result<std::string> ReadTokenFile(const std::string& path, const char* what) {
  std::ifstream in(path);
  if (!in) return Fail(errors::Errorf("failed to read {} file {}", what, path));
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) return Fail(errors::Errorf("{} file {} is empty", what, path));
  return token;
}

// Keeps the path of the token file rather than its content, so a token replaced on disk is picked
// up by the next Retrieve.
class WebIdentity final : public CredentialsProvider {
 public:
  WebIdentity(std::shared_ptr<STSClient> sts, std::string role, std::string session, std::string file,
              std::optional<int32_t> duration)
      : sts_(std::move(sts)),
        role_(std::move(role)),
        session_(std::move(session)),
        file_(std::move(file)),
        duration_(duration) {}

  Result<ExpiringCredentials> Retrieve(const Context& ctx) override {
    auto token = ReadTokenFile(file_, "web identity token");
    if (!token) return Fail(errors::Wrap(token.error(), "web identity credentials"));
    auto out = sts_->AssumeRoleWithWebIdentity(
        ctx, {.RoleArn = role_, .RoleSessionName = session_, .WebIdentityToken = *token, .DurationSeconds = duration_});
    if (!out) return Fail(errors::Wrap(out.error(), "web identity credentials"));
    // The call can succeed and its answer still be refused by FromSTS, hence a second check under
    // the same error prefix.
    auto creds = FromSTS("AssumeRoleWithWebIdentity", *out);
    if (!creds) return Fail(errors::Wrap(creds.error(), "web identity credentials"));
    return creds;
  }

 private:
  const std::shared_ptr<STSClient> sts_;
  const std::string role_, session_, file_;
  const std::optional<int32_t> duration_;
};

// Has no token file to read, so Retrieve starts with the STS call. An empty external_id_ is handed
// to the client as an empty string.
class AssumeRoleCreds final : public CredentialsProvider {
 public:
  AssumeRoleCreds(std::shared_ptr<STSClient> sts, std::string role, std::string session, std::string external_id,
                  std::optional<int32_t> duration)
      : sts_(std::move(sts)),
        role_(std::move(role)),
        session_(std::move(session)),
        external_id_(std::move(external_id)),
        duration_(duration) {}

  Result<ExpiringCredentials> Retrieve(const Context& ctx) override {
    auto out = sts_->AssumeRole(ctx, {.RoleArn = role_,
                                      .RoleSessionName = session_,
                                      .Policy = "",
                                      .DurationSeconds = duration_,
                                      .ExternalId = external_id_});
    if (!out) return Fail(errors::Wrap(out.error(), "assume role credentials"));
    auto creds = FromSTS("AssumeRole", *out);
    if (!creds) return Fail(errors::Wrap(creds.error(), "assume role credentials"));
    return creds;
  }

 private:
  const std::shared_ptr<STSClient> sts_;
  const std::string role_, session_, external_id_;
  const std::optional<int32_t> duration_;
};

// GETs url (or PUTs, for the metadata token) and returns the answer's body when the status is 200.
Result<std::string> Fetch(httpclient::Doer& http, const Context& ctx, const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers, int* status = nullptr) {
  // The URL is parsed before anything is sent, so a malformed one fails here with *status
  // untouched.
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  httpclient::Request req;
  req.method = method;
  req.url = *parsed;
  for (const auto& [name, value] : headers) req.header.Set(name, value);
  req.ctx = ctx;
  auto rsp = http.Do(std::move(req));
  if (!rsp) return Fail(rsp.error());
  // Stored before the body is read and before the 200 check, so a caller can see the code even
  // when Fetch fails. If no answer arrived it keeps the caller's value: InstanceMetadata starts
  // with 0 and can so tell a 404 from silence.
  if (status != nullptr) *status = (*rsp)->status_code;
  std::string body;
  std::string buf(4096, '\0');
  for (;;) {
    // An answer without a body counts as zero bytes read, which ends the loop at once and yields
    // an empty string.
    auto n = (*rsp)->body ? (*rsp)->body->Read(buf.data(), buf.size()) : Result<size_t>(size_t{0});
    if (!n) {
      (*rsp)->body->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    body.append(buf.data(), *n);
    // Tested after each chunk of at most 4096 bytes, so the body outgrows the limit by one chunk
    // at the most. Exactly 65536 bytes still pass.
    if (body.size() > kMaxAnswer) {
      (*rsp)->body->Close();
      return Fail(errors::Errorf("answer of {} is larger than {} bytes", httpclient::RedactURL(url), kMaxAnswer));
    }
  }
  if ((*rsp)->body) (*rsp)->body->Close();
  // The status is judged after the body has been read, so an oversized error page is reported by
  // its size and not by its status.
  if ((*rsp)->status_code != 200) {
    return Fail(errors::Errorf("{} {} answered {}", method, httpclient::RedactURL(url), (*rsp)->status));
  }
  return body;
}

// The JSON document of a metadata source: AccessKeyId, SecretAccessKey, Token, Expiration.
Result<ExpiringCredentials> DecodeCredentials(const std::string& body) {
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
  // Arrays and bare values are refused too, since the lookups below need an object.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(errors::New("answer is not a JSON object"));
  // A missing key and a value that is not a string both read as empty, so the checks below need to
  // test only for empty text.
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Code is optional: an answer without it passes, and one with a value other than "Success" fails
  // even though its HTTP status was 200.
  if (const std::string code = text("Code"); !code.empty() && code != "Success") {
    return Fail(errors::Errorf("answer reports {}", code));
  }
  ExpiringCredentials creds{
      .Keys = {text("AccessKeyId"), text("SecretAccessKey"), text("Token")}, .CanExpire = false, .Expires = {}};
  // The session token may be empty, but a request cannot be signed without these two.
  if (creds.Keys.AccessKeyID.empty() || creds.Keys.SecretAccessKey.empty()) {
    return Fail(errors::New("answer holds no access key id or secret access key"));
  }
  // Without Expiration, CanExpire stays false and the cache then keeps the credentials for good. A
  // timestamp that is there but cannot be parsed is therefore an error, not a missing expiry.
  if (const std::string exp = text("Expiration"); !exp.empty()) {
    auto t = text::ParseRFC3339(exp);
    if (!t) return Fail(errors::Wrap(t.error(), "answer's Expiration"));
    creds.CanExpire = true;
    creds.Expires = *t;
  }
  return creds;
}

// Sends one GET per Retrieve. When token_file_ is set it wins over token_, and a file that is
// unreadable or empty is a failure with no fall-back to token_.
class Container final : public CredentialsProvider {
 public:
  Container(std::string url, std::string token, std::string token_file, std::shared_ptr<httpclient::Doer> http)
      : url_(std::move(url)), token_(std::move(token)), token_file_(std::move(token_file)), http_(std::move(http)) {}

  Result<ExpiringCredentials> Retrieve(const Context& ctx) override {
    auto fail = [&](const Error& err) {
      return Fail(errors::Wrapf(err, "container credentials from {}", httpclient::RedactURL(url_)));
    };
    std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"}};
    std::string token = token_;
    if (!token_file_.empty()) {
      auto read = ReadTokenFile(token_file_, "container authorization token");
      if (!read) return fail(read.error());
      token = *read;
    }
    // A line break would end the Authorization header early. ReadTokenFile strips them only at the
    // end of the text and token_ never passes through it, so both kinds of token are tested here.
    if (token.find_first_of("\r\n") != std::string::npos)
      return fail(errors::New("authorization token holds a line break"));
    if (!token.empty()) headers.emplace_back("Authorization", token);
    auto body = Fetch(*http_, ctx, "GET", url_, headers);
    if (!body) return fail(body.error());
    auto creds = DecodeCredentials(*body);
    if (!creds) return fail(creds.error());
    return creds;
  }

 private:
  const std::string url_, token_, token_file_;
  const std::shared_ptr<httpclient::Doer> http_;
};

// Makes up to three requests in a fixed order: a session token, the role name, then that role's
// credentials; the last two carry the token if one was given. The constructor cuts trailing
// slashes from the endpoint because paths are appended with a leading one, and "host/" would give
// "host//latest".
class InstanceMetadata final : public CredentialsProvider {
 public:
  InstanceMetadata(std::string endpoint, std::shared_ptr<httpclient::Doer> http)
      : endpoint_(std::move(endpoint)), http_(std::move(http)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  Result<ExpiringCredentials> Retrieve(const Context& ctx) override {
    auto fail = [&](const Error& err) {
      return Fail(errors::Wrapf(err, "instance metadata credentials from {}", httpclient::RedactURL(endpoint_)));
    };
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 0;
    // The token is asked for with a life of 21600 s (6 hours) but serves only the requests below;
    // the next Retrieve asks for a new one.
    auto token = Fetch(*http_, ctx, "PUT", endpoint_ + "/latest/api/token",
                       {{"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600"}}, &status);
    if (token) {
      if (token->empty() || token->find_first_of("\r\n") != std::string::npos) {
        return fail(errors::New("metadata session token is empty or holds a line break"));
      }
      headers.emplace_back("X-Aws-Ec2-Metadata-Token", *token);
    } else if (status != 403 && status != 404 && status != 405) {
      // No answer at all, or a failure other than "no session tokens here": the service is absent.
      return fail(token.error());
    }
    const std::string base = endpoint_ + "/latest/meta-data/iam/security-credentials/";
    auto roles = Fetch(*http_, ctx, "GET", base, headers);
    if (!roles) return fail(roles.error());
    // Only the first line is used: "web\nbatch" gives "web". Without a newline find returns npos
    // and substr takes the whole text.
    const std::string role = roles->substr(0, roles->find('\n'));
    // The name becomes the last path segment of the next URL, where these characters would change
    // what is asked for; a "?", for one, would start a query.
    if (role.empty() || role.find_first_of("/?#%") != std::string::npos) {
      return fail(errors::New("no usable instance role in the answer"));
    }
    auto body = Fetch(*http_, ctx, "GET", base + role, headers);
    if (!body) return fail(body.error());
    auto creds = DecodeCredentials(*body);
    if (!creds) return fail(creds.error());
    return creds;
  }

 private:
  std::string endpoint_;
  const std::shared_ptr<httpclient::Doer> http_;
};

}  // namespace

ProviderPtr WebIdentityProvider(std::shared_ptr<STSClient> sts, std::string role_arn, std::string session_name,
                                std::string token_file, std::optional<int32_t> duration_seconds) {
  return std::make_shared<WebIdentity>(std::move(sts), std::move(role_arn), std::move(session_name),
                                       std::move(token_file), duration_seconds);
}

ProviderPtr AssumeRoleProvider(std::shared_ptr<STSClient> sts, std::string role_arn, std::string session_name,
                               std::string external_id, std::optional<int32_t> duration_seconds) {
  return std::make_shared<AssumeRoleCreds>(std::move(sts), std::move(role_arn), std::move(session_name),
                                           std::move(external_id), duration_seconds);
}

ProviderPtr ContainerProvider(std::string url, std::string token, std::string token_file,
                              std::shared_ptr<httpclient::Doer> http) {
  return std::make_shared<Container>(std::move(url), std::move(token), std::move(token_file), std::move(http));
}

// Container does not repeat this test, so it has to be made before url goes to ContainerProvider.
// The host is compared as text, without its port and brackets, and no name is resolved.
bool ValidContainerURL(const std::string& url) {
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  if (parsed->scheme != "http") return false;
  std::string host = parsed->host;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "fd00:ec2::23";
}

ProviderPtr InstanceMetadataProvider(std::string endpoint, std::shared_ptr<httpclient::Doer> http) {
  return std::make_shared<InstanceMetadata>(std::move(endpoint), std::move(http));
}

std::shared_ptr<httpclient::Doer> NewMetadataHTTPClient() {
  // Redirects are not followed, so one reaches Fetch as a status other than 200 and fails there,
  // and the token headers are not sent on to another address.
  return httpclient::NewClient({.max_idle_conns_per_host = -1,
                                .connect_timeout = std::chrono::seconds(1),
                                .timeout = std::chrono::seconds(5),
                                .follow_redirects = false});
}

}  // namespace vexmor::aws
