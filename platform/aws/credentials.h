#pragma once
// The AWS shared credentials file (~/.aws/credentials): INI sections named by profile holding
// aws_access_key_id, aws_secret_access_key and aws_session_token.

#include <string>

#include "platform/aws/sigv4.h"
#include "platform/errors/errors.h"

namespace vexmor::aws {

// The keys of [profile] in the file at path. Fails when the file cannot be read or has no such
// section; the error names the file and profile, never a key.
Result<Credentials> ReadSharedCredentials(const std::string& path, const std::string& profile);

}  // namespace vexmor::aws
