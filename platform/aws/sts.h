#pragma once
// A client of the AWS Security Token Service: AssumeRole (signed with the caller's credentials)
// and AssumeRoleWithWebIdentity (unsigned; the identity token is the proof). Both speak the query
// protocol: a form-encoded POST whose answer is XML.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/aws/credentials.h"
#include "platform/httpclient/http.h"

namespace vexmor::aws {

// An STS answer with an error status. Found with errors::As<STSError>.
struct STSError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
};

struct STSCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::optional<Time> Expiration;
};

struct AssumeRoleInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::string Policy;  // inline session policy; empty: none
  std::optional<int32_t> DurationSeconds;
  std::string ExternalId;  // empty: none
};

struct AssumeRoleWithWebIdentityInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::string WebIdentityToken;
  std::optional<int32_t> DurationSeconds;
};

// The answer: credentials when the service sent them.
struct AssumeRoleOutput {
  std::optional<STSCredentials> Credentials;
};

struct STSOptions {
  // Signing region; empty: "us-east-1" against the global endpoint.
  std::string Region;
  // Base URL; empty: https://sts.<region>.amazonaws.com, or https://sts.amazonaws.com without a region.
  std::string Endpoint;
  // Signs AssumeRole; may be null when only web identities are assumed.
  ProviderPtr Credentials;
  std::shared_ptr<httpclient::Doer> HTTP;  // null: a client of its own
  std::shared_ptr<clock::Clock> Clock;     // signing time; null: the real clock
};

// The one operation that credentials vending needs, so that tests can stand in for the service.
class AssumeRoleAPIClient {
 public:
  virtual ~AssumeRoleAPIClient() = default;
  virtual Result<AssumeRoleOutput> AssumeRole(const Context& ctx, const AssumeRoleInput& input) = 0;
};

class STSClient final : public AssumeRoleAPIClient {
 public:
  explicit STSClient(STSOptions options);

  Result<AssumeRoleOutput> AssumeRole(const Context& ctx, const AssumeRoleInput& input) override;
  Result<AssumeRoleOutput> AssumeRoleWithWebIdentity(const Context& ctx, const AssumeRoleWithWebIdentityInput& input);

 private:
  Result<AssumeRoleOutput> Call(const Context& ctx, const std::string& action, const Pairs& params, bool sign);

  STSOptions options_;
};

// Credentials of STS as a provider hands them out: an answer without them, or with an empty key
// or secret, is an error naming the action.
Result<ExpiringCredentials> FromSTS(const std::string& action, const AssumeRoleOutput& out);

}  // namespace vexmor::aws
