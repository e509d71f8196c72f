#pragma once
// Errors of a store that keeps metadata and data in two adapters. Each wraps
// ErrOperationNotSupported, so callers that only ask whether an operation is supported need not
// know this package.

#include "pkg/block/errors.h"

namespace vexmor::block::dual {

inline const Error ErrCrossAdapterCopy = errors::WithCauses(
    "cross adapter copy is not supported: " + ErrOperationNotSupported.Message(), {ErrOperationNotSupported});
inline const Error ErrBlockstoreTypeMismatch = errors::WithCauses(
    "metadata and data adapters must have the same blockstore type: " + ErrOperationNotSupported.Message(),
    {ErrOperationNotSupported});
inline const Error ErrUnsupportedBlockstoreType = errors::WithCauses(
    "unsupported blockstore type: " + ErrOperationNotSupported.Message(), {ErrOperationNotSupported});

}  // namespace vexmor::block::dual
