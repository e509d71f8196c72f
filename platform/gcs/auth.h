#pragma once
// Authentication to Google Cloud Storage: service-account keys, the OAuth2 JWT-bearer grant that
// turns one into an access token, and the RS256 signatures that both the grant and V4 signed URLs
// rest on. Private keys and tokens never leave this module except inside a signature or the
// Authorization header that the client sends; no error text carries them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::gcs {

using Time = std::chrono::system_clock::time_point;

// Storage's read-write scope, asked for by every token the client fetches.
inline constexpr std::string_view kStorageScope = "https://www.googleapis.com/auth/devstorage.full_control";
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";

inline const Error ErrInvalidCredentials = errors::New("invalid Google credentials");
inline const Error ErrTokenRequest = errors::New("oauth2: cannot fetch token");

// The fields of a service-account key file that signing and the grant need.
struct ServiceAccount {
  std::string ClientEmail;
  std::string PrivateKeyPEM;
  std::string PrivateKeyID;
  std::string TokenURI;  // kDefaultTokenURI when the file names none
  std::string ProjectID;
};

// Parses the JSON of a key file of type "service_account". Other types and missing fields fail
// with ErrInvalidCredentials; the text never quotes the key.
Result<ServiceAccount> ParseServiceAccountJSON(std::string_view json);
Result<ServiceAccount> ReadServiceAccountFile(const std::string& path);

// The PKCS#1 v1.5 SHA-256 signature (RS256) of data with the PEM private key (PKCS#8 or PKCS#1).
Result<std::string> SignRS256(std::string_view private_key_pem, std::string_view data);

// Unpadded base64url (RFC 4648 section 5), the encoding of JSON Web Tokens.
std::string Base64URL(std::string_view bytes);

// The signed JWT that asks token_uri for an access token with `scope`, valid for one hour from now.
Result<std::string> MakeJWTAssertion(const ServiceAccount& account, std::string_view scope, Time now);

// Gives the bearer token of each request. Safe for concurrent use.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The access token; empty when requests go without an Authorization header.
  virtual Result<std::string> Token(const Context& ctx) = 0;
};
using TokenSourcePtr = std::shared_ptr<TokenSource>;

// Requests without credentials (public buckets, emulators that do not check).
TokenSourcePtr NoAuth();

// The metadata server of Google hosts, "host[:port]": GCE_METADATA_HOST when set, else
// GCE_METADATA_IP, else the link-local address every Google host serves it on.
std::string MetadataHost();

// Reads one value of the metadata server at host (path below /computeMetadata/v1/), with the
// header the server requires. Answers other than 200 and texts over 64 KiB are errors.
Result<std::string> ReadMetadata(const Context& ctx, httpclient::Doer& http, const std::string& host,
                                 std::string_view path);

// Access tokens of the host's default service account from its metadata server, each kept until
// a minute before it expires.
TokenSourcePtr NewMetadataTokenSource(
    std::string host, std::shared_ptr<httpclient::Doer> http,
    std::function<Time()> now = [] { return std::chrono::system_clock::now(); });

// Exchanges JWT assertions of the account for access tokens at its token URI and keeps each token
// until a minute before it expires. `now` is the clock of assertions and expiry.
TokenSourcePtr NewServiceAccountTokenSource(
    ServiceAccount account, std::shared_ptr<httpclient::Doer> http,
    std::function<Time()> now = [] { return std::chrono::system_clock::now(); });

}  // namespace vexmor::gcs
