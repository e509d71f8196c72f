#pragma once
// The credential chain that every AWS client of the system (S3, DynamoDB, STS itself) signs with.
// Sources, the first that applies wins:
//   1. keys given in the settings;
//   2. a profile named in the settings or by AWS_PROFILE;
//   3. the environment's AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (AWS_SESSION_TOKEN);
//   4. a web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (AWS_ROLE_SESSION_NAME);
//   5. the "default" profile, when it holds credentials;
//   6. the container credentials endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI);
//   7. the instance metadata service, unless AWS_EC2_METADATA_DISABLED is "true".
// A profile lives in the shared config file (AWS_CONFIG_FILE or ~/.aws/config) and the shared
// credentials file (the settings' file, AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials; its
// keys win). It holds keys, or role_arn with web_identity_token_file, source_profile or
// credential_source (Environment, Ec2InstanceMetadata, EcsContainer), and then external_id,
// role_session_name and duration_seconds. Roles are assumed through STS at AWS_ENDPOINT_URL_STS,
// AWS_ENDPOINT_URL or the region's endpoint. Sources that ask a service do so when credentials are
// first needed, not here; what is decided here (a named file or profile that cannot be read, a
// profile whose role has no source) fails here. The provider returned caches what it gets.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/aws/credentials.h"
#include "platform/httpclient/http.h"

namespace vexmor::aws {

// The environment as the chain reads it: a variable's value, empty when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;
// The process environment.
std::string ProcessEnv(const std::string& name);

struct ChainOptions {
  Credentials Static;           // used when its access key id is not empty
  std::string Profile;          // empty: AWS_PROFILE, else "default"
  std::string CredentialsFile;  // empty: AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials
  std::string Region;           // STS signing region and endpoint
  // Lifetime asked for credentials of a web identity role; zero: the service's default.
  std::chrono::nanoseconds WebIdentitySessionDuration{0};
  // Credentials that expire are renewed this long before they do, plus a random share of that
  // window up to this fraction.
  std::chrono::nanoseconds ExpiryWindow{0};
  double ExpiryWindowJitterFraction = 0;
  std::shared_ptr<httpclient::Doer> HTTP;  // STS calls; null: a client of its own
  EnvLookup Env;                           // null: ProcessEnv
  std::shared_ptr<clock::Clock> Clock;     // null: the real clock
};

Result<ProviderPtr> LoadCredentials(const ChainOptions& options);

// The STS endpoint that the environment names (AWS_ENDPOINT_URL_STS, then AWS_ENDPOINT_URL), or "".
std::string STSEndpointFromEnv(const EnvLookup& env);

}  // namespace vexmor::aws
