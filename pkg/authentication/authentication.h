#pragma once
// The login-token record of the "mailbox" partition and the error values of the login flows of the
// external authentication service. They are values of their own, not those of package auth with
// the same text; nothing in this service raises them.

#include "platform/errors/errors.h"

namespace vexmor::kv {
class RecordTypeRegistry;
}  // namespace vexmor::kv

namespace vexmor::authentication {

inline const Error ErrNotImplemented = errors::New("not implemented");
inline const Error ErrAlreadyExists = errors::New("already exists");
inline const Error ErrInsufficientPermissions = errors::New("insufficient permissions");
inline const Error ErrUnexpectedStatusCode = errors::New("unexpected status code");
inline const Error ErrInvalidRequest = errors::New("invalid request");
inline const Error ErrSessionExpired = errors::New("session expired");
inline const Error ErrInvalidTokenFormat = errors::New("invalid token format");
inline const Error ErrExternalPrincipalLoginFailed = errors::New("external principal login failed");

// Registers TokenAndExpiryMessage for partition "mailbox", key pattern "login-token"; once.
void RegisterRecordTypes(kv::RecordTypeRegistry& registry);

}  // namespace vexmor::authentication
