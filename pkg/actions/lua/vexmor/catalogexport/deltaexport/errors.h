#pragma once
// The error values of the Delta log exporter, created once and tested by identity through any
// wrapping (errors::Is). Messages that build on one of them start with its text: "unexpected
// status: get checkpoint \"...\" status 500". Make those with Wrapw below.

#include <string_view>

#include <fmt/format.h>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

inline const Error ErrUnexpectedStatus = errors::New("unexpected status");
inline const Error ErrMissingPhysicalAddress = errors::New("missing physical_address");
inline const Error ErrJSONLineNotObject = errors::New("json line must be an object");
inline const Error ErrJSONKeyNotString = errors::New("json object key must be a string");
inline const Error ErrResolvePath = errors::New("resolve path");
inline const Error ErrInvalidTableRelativePath = errors::New("invalid table-relative path");
inline const Error ErrInvalidTableDescriptor = errors::New("invalid table descriptor");
inline const Error ErrDiffRefs = errors::New("diff refs");
inline const Error ErrInvalidDeletionVector = errors::New("invalid deletion vector");
inline const Error ErrUnsupportedCheckpointFormat = errors::New("unsupported checkpoint format");
inline const Error ErrUnsupportedTableFeature = errors::New("unsupported table feature");
inline const Error ErrInvalidSidecarAction = errors::New("invalid sidecar action");

// What every JSON decoding failure of the exporter wraps: text that is not JSON, and JSON whose
// value is of another kind than the one read (an array where an object is read, a number where a
// string is). A version checksum whose content fails so is skipped rather than ending the export.
inline const Error ErrJSONSyntax = errors::New("invalid JSON");
inline const Error ErrJSONType = errors::New("JSON value of the wrong type");

// "<base's text>: <formatted text>", wrapping base (Go's "%w: ..." with the verb in front).
template <typename... Args>
Error Wrapw(const Error& base, fmt::format_string<Args...> format, Args&&... args) {
  return errors::WithCauses(fmt::format("{}: {}", base.Message(), fmt::format(format, std::forward<Args>(args)...)),
                            {base});
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
