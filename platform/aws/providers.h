#pragma once
// The credential sources that ask a service: a role assumed with a web identity token or with other
// credentials (through STS), the container credentials endpoint and the instance metadata service.
// Each answer is checked before use; a source that is absent or answers badly fails with an error
// that names it, never with a key.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/aws/credentials.h"
#include "platform/aws/sts.h"

namespace vexmor::aws {

// Reads the token file on every call (tokens are rotated in place) and assumes role_arn with it.
ProviderPtr WebIdentityProvider(std::shared_ptr<STSClient> sts, std::string role_arn, std::string session_name,
                                std::string token_file, std::optional<int32_t> duration_seconds);

// Assumes role_arn through sts, which signs with the source credentials it was made with.
ProviderPtr AssumeRoleProvider(std::shared_ptr<STSClient> sts, std::string role_arn, std::string session_name,
                               std::string external_id, std::optional<int32_t> duration_seconds);

// The container credentials endpoint at url (http only to a loopback or the link-local container
// addresses, else https: see ValidContainerURL), sending the authorization token read from
// token_file on each call, else token, when one is set.
ProviderPtr ContainerProvider(std::string url, std::string token, std::string token_file,
                              std::shared_ptr<httpclient::Doer> http);
// Whether credentials may be fetched from url: https, or http to 127.0.0.0/8, ::1, localhost or the
// container agents' link-local addresses (169.254.170.2, 169.254.170.23, fd00:ec2::23).
bool ValidContainerURL(const std::string& url);

// The instance metadata service at endpoint (http://169.254.169.254 normally): a session token
// first (falling back to no token when the service does not offer them), then the instance's role
// and its credentials.
ProviderPtr InstanceMetadataProvider(std::string endpoint, std::shared_ptr<httpclient::Doer> http);

// The HTTP client of the metadata sources: they answer on the local network at once or not at all.
std::shared_ptr<httpclient::Doer> NewMetadataHTTPClient();

}  // namespace vexmor::aws
