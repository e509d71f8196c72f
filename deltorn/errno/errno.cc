/*
 * Builds the errors declared in the header. The message constructors format a text and hand it
 * with a base to Wrap, so that code can test the base by identity while people read the text. The
 * typed constructors instead attach a struct that errors::As can find. Causes given to the JSON
 * and partition-column constructors survive only as text, not as errors that can be matched.
 */
#include "deltorn/errno/errno.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace deltorn::err {

namespace errors = vexmor::errors;

// The message is needed twice, as the error's text and in the typed payload, so it is copied
// before msg is moved. The two constructors below follow the same pattern.
Error NewConcurrentTransactionError(std::string msg) {
  std::string text = msg;
  return errors::Typed(std::move(text), ConcurrentTransactionError{std::move(msg)});
}
Error NewDeltaStandaloneError(std::string msg) {
  std::string text = msg;
  return errors::Typed(std::move(text), DeltaStandaloneError{std::move(msg)});
}
Error NewIllegalArgError(std::string msg) {
  std::string text = msg;
  return errors::Typed(std::move(text), IllegalArgError{std::move(msg)});
}

// Identity tests need a single shared value: another call of NewDeltaStandaloneError gives the
// same type but an error that does not match this one.
const Error ErrDeltaStandalone = NewDeltaStandaloneError("delta standalone error");

// Quotes, line breaks and tabs are part of the message, and a test checks the length, so
// reformatting the literal changes what callers see.
const std::string_view kInvalidPartitionColumnText =
    "Found partition columns having invalid character(s) among \" ,;{}()\\n\\t=\". Please \"\"\" +\n"
    "\t\t\t\"change the name to your partition columns. ";

Error Wrap(const Error& base, std::string_view message) {
  // WithCauses keeps base in the chain without a message prefix, so identity tests still succeed.
  if (message.empty()) return errors::WithCauses(base.Message(), {base});
  return errors::Wrap(base, message);
}

namespace {
// Go's %v of a list: elements separated by blanks between square brackets.
template <typename T>
std::string ListText(const std::vector<T>& items) {
  // The vector {1, 2, 4} gives "[1 2 4]", and an empty one gives "[]".
  return fmt::format("[{}]", fmt::join(items, " "));
}
}  // namespace

Error ActionNotFound(std::string_view action, int64_t version) {
  return Wrap(ErrIllegalState,
              fmt::format("The {} of your Delta table couldn't be recovered while Reconstructing version: "
                          "{}. Did you manually delete files in the _delta_log directory?",
                          action, version));
}

// A cause reading "bad" becomes "bad: json unmarshal error"; Is finds ErrJsonUnmarshal but not the
// cause.
Error JsonUnmarshalError(const Error& cause) { return Wrap(ErrJsonUnmarshal, errors::Text(cause)); }
Error JsonMarshalError(const Error& cause) { return Wrap(ErrJsonMarshal, errors::Text(cause)); }

Error SchemaChangeError(std::string_view old_schema, std::string_view new_schema) {
  return Wrap(ErrIllegalArgument,
              fmt::format("\n\t\"\"\"Detected incompatible schema change:\n\t|\told schema: {}\n\t|\n\t|\tnew "
                          "schema: {}\n\t",
                          old_schema, new_schema));
}

Error PartitionColumnsNotFoundError(const std::vector<std::string>& columns, std::string_view schema) {
  return Wrap(ErrDeltaStandalone,
              fmt::format("Partition columns {} not found iin schema {}", ListText(columns), schema));
}

// Each call makes a new base, so match it with errors::As<DeltaStandaloneError>; Is against
// ErrDeltaStandalone fails.
Error InvalidPartitionColumn(const Error& cause) {
  return Wrap(NewDeltaStandaloneError(std::string(kInvalidPartitionColumnText)), errors::Text(cause));
}

// All three arguments are strings, so their order matters: v, long, string reads "field v is long,
// Cannot cast it to string".
Error FieldTypeMismatch(std::string_view field, std::string_view type, std::string_view wanted) {
  return Wrap(ErrClassCastTypeFailed,
              fmt::format("The data type of field {} is {}, Cannot cast it to {}", field, type, wanted));
}

Error DeltaVersionNotContinuous(const std::vector<int64_t>& versions) {
  return Wrap(ErrIllegalState, fmt::format("Versions ({}) are not contiguous", ListText(versions)));
}

Error MissingPartFile(int64_t version) {
  return Wrap(ErrIllegalState, fmt::format("Couldn't find all part files of the checkpoint version: {}", version));
}

Error VersionNotExist(int64_t version, int64_t earliest, int64_t latest) {
  return Wrap(ErrDeltaStandalone,
              fmt::format("Cannot time travel Delta table to version {}, Available versions [{}, {}]", version,
                          earliest, latest));
}

Error TimestampEarlierThanTableFirstCommit(int64_t timestamp, int64_t commit_timestamp) {
  return Wrap(ErrIllegalArgument,
              fmt::format("The provided timestamp {} is before the earliest version available to this table "
                          "({}). Please use a timestamp greater than or equal to {}.",
                          timestamp, commit_timestamp, commit_timestamp));
}

Error TimestampLaterThanTableLastCommit(int64_t timestamp, int64_t commit_timestamp) {
  return Wrap(ErrIllegalArgument,
              fmt::format("The provided timestamp {} is before the latest version available to this table "
                          "({}). Please use a timestamp less than or equal to {}.",
                          timestamp, commit_timestamp, commit_timestamp));
}

// Names one path as an example, however many files collided. The message ends with a full stop, so
// the full text closes with "again.: concurrent modification".
Error ConcurrentDeleteDelete(std::string_view path) {
  return Wrap(ErrConcurrentModification,
              fmt::format("This transaction attempted to delete one or more files that were deleted (for "
                          "example {}) by a concurrent update. Please try the operation again.",
                          path));
}

Error ConcurrentDeleteRead(std::string_view path) {
  return Wrap(ErrConcurrentModification,
              fmt::format("This transaction attempted to read one or more files that were deleted (for "
                          "example {}) by a concurrent update. Please try the operation again.",
                          path));
}

// location must be a phrase that fits after "added to", such as "partition [p=a]" or "the root of
// the table".
Error ConcurrentAppend(std::string_view location) {
  return Wrap(ErrConcurrentModification,
              fmt::format("Files were added to {} by a concurrent update. Please try the operation again.", location));
}

Error NullValueFoundForPrimitiveTypes(std::string_view field) {
  return Wrap(ErrNullPointer, fmt::format("Read a null value for field {} which is a primitive type.", field));
}

}  // namespace deltorn::err
