#pragma once
// Error values of the storage layer. Callers test them with errors::Is, so adapters may wrap them
// with the step that failed; only the texts are part of the contract.

#include "platform/errors/errors.h"

namespace vexmor::block {

inline const Error ErrDataNotFound = errors::New("not found");
inline const Error ErrInvalidCopyRequest = errors::New("invalid copy request");
inline const Error ErrOperationNotSupported = errors::New("operation not supported");
inline const Error ErrAsyncCopyFailed = errors::New("async copy failed");
inline const Error ErrBadIndex = errors::New("bad index");
inline const Error ErrForbidden = errors::New("forbidden");
inline const Error ErrInvalidAddress = errors::New("invalid address");
inline const Error ErrInvalidNamespace = errors::New("invalid namespace");
inline const Error ErrWriteToStorageFailed = errors::New("failed to write to storage");

// Ends the process for a programming error (an unnamed enum value): no outside input reaches
// these, so there is nothing a caller could do with an error value.
[[noreturn]] void Panic(std::string_view message);

}  // namespace vexmor::block
