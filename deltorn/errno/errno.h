#pragma once
// The error vocabulary of the Delta log library. Base errors are tested by identity with
// vexmor::errors::Is through any wrapping; constructors wrap a base with a formatted message so
// that the text reads "<message>: <base text>".
//
// The namespace is deltorn::err, not deltorn::errno: errno is a macro of the C library.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace deltorn::err {

using vexmor::Error;

inline const Error ErrIllegalState = vexmor::errors::New("illegal state");
inline const Error ErrIllegalArgument = vexmor::errors::New("illegal argument");
inline const Error ErrUnexpectedFileType = vexmor::errors::New("unexpected file type");
inline const Error ErrNullPointer = vexmor::errors::New("null pointer");
inline const Error ErrClassCastTypeFailed = vexmor::errors::New("class cast type failed");
inline const Error ErrAssertionFailed = vexmor::errors::New("assertion failed");
inline const Error ErrUnsupportedOperation = vexmor::errors::New("unsupported operation");
inline const Error ErrFileAlreadyExists = vexmor::errors::New("file already exists");
inline const Error ErrFileNotFound = vexmor::errors::New("file not found");
inline const Error ErrConcurrentModification = vexmor::errors::New("concurrent modification");
inline const Error ErrJsonUnmarshal = vexmor::errors::New("json unmarshal error");
inline const Error ErrJsonMarshal = vexmor::errors::New("json marshal error");

// Typed errors whose text is their Msg; found with vexmor::errors::As<T>.
struct ConcurrentTransactionError {
  std::string Msg;
};
struct DeltaStandaloneError {
  std::string Msg;
};
struct IllegalArgError {
  std::string Msg;
};

Error NewConcurrentTransactionError(std::string msg);
Error NewDeltaStandaloneError(std::string msg);
Error NewIllegalArgError(std::string msg);

// The one "delta standalone error" value that serves as a base.
extern const Error ErrDeltaStandalone;

// base wrapped with message: "<message>: <base>", or the base's text alone for an empty message.
Error Wrap(const Error& base, std::string_view message);

Error ActionNotFound(std::string_view action, int64_t version);
Error JsonUnmarshalError(const Error& cause);
Error JsonMarshalError(const Error& cause);
Error SchemaChangeError(std::string_view old_schema, std::string_view new_schema);
Error PartitionColumnsNotFoundError(const std::vector<std::string>& columns, std::string_view schema);
Error InvalidPartitionColumn(const Error& cause);
Error FieldTypeMismatch(std::string_view field, std::string_view type, std::string_view wanted);
Error DeltaVersionNotContinuous(const std::vector<int64_t>& versions);
Error MissingPartFile(int64_t version);
Error VersionNotExist(int64_t version, int64_t earliest, int64_t latest);
Error TimestampEarlierThanTableFirstCommit(int64_t timestamp, int64_t commit_timestamp);
Error TimestampLaterThanTableLastCommit(int64_t timestamp, int64_t commit_timestamp);
Error ConcurrentDeleteDelete(std::string_view path);
Error ConcurrentDeleteRead(std::string_view path);
Error ConcurrentAppend(std::string_view location);
Error NullValueFoundForPrimitiveTypes(std::string_view field);

// The fixed text of the base of InvalidPartitionColumn (134 characters).
extern const std::string_view kInvalidPartitionColumnText;

}  // namespace deltorn::err
