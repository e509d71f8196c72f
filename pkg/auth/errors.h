#pragma once
// The auth package's error values, made once and tested by identity through any wrapping. Its
// not-found value is the key-value store's ErrKeyNotFound itself, so callers may test either name.

#include "pkg/kv/store.h"
#include "platform/errors/errors.h"

namespace vexmor::auth {

inline const Error& ErrNotFound = kv::ErrKeyNotFound;
inline const Error ErrAlreadyExists = errors::New("already exists");
inline const Error ErrMoreThanOneUser = errors::New("more than one user found");
inline const Error ErrInvalidARN = errors::New("invalid ARN");
inline const Error ErrInsufficientPermissions = errors::New("insufficient permissions");
inline const Error ErrAuthServiceUnavailable = errors::New("auth service unavailable");
// The remote auth service did not answer, or is not asked for now (too many calls waiting on it,
// or paused after repeated time-outs): the caller is told to come back (503), not refused (401).
inline const Error ErrRemoteAuthUnavailable = errors::New("remote auth service unavailable");
inline const Error ErrInvalidAccessKeyID = errors::New("invalid access key ID");
inline const Error ErrInvalidSecretAccessKey = errors::New("invalid secret access key");
inline const Error ErrUnexpectedStatusCode = errors::New("unexpected status code");
inline const Error ErrInvalidToken = errors::New("invalid token");
inline const Error ErrInvalidRequest = errors::New("invalid request");
inline const Error ErrUserNotFound = errors::New("user not found");
inline const Error ErrInvalidResponse = errors::New("invalid response");
inline const Error ErrInternalServerError = errors::New("internal server error");
inline const Error ErrAuthenticatingRequest = errors::New("error authenticating request");
inline const Error ErrInvalidFormat = errors::New("invalid format");

// Condition operators and attribute sources.
inline const Error ErrAttributeNotFound = errors::New("attribute not found");
inline const Error ErrInvalidAttributes = errors::New("invalid attributes");
inline const Error ErrMissingFieldName = errors::New("missing field name");
inline const Error ErrInvalidIPFormat = errors::New("invalid IP format");
inline const Error ErrInvalidIPCIDRFormat = errors::New("invalid IP/CIDR format");
inline const Error ErrUnsupportedConditionOperator = errors::New("unsupported condition operator");

// "<outer>: <inner>" that both outer and inner identify (Go's "%w: %w").
Error WrapBoth(const Error& outer, const Error& inner);
// "<err><rest>" identifying err (Go's "%w" followed by more text).
Error Suffix(const Error& err, std::string_view rest);

}  // namespace vexmor::auth
