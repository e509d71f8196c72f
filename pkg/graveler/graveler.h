#pragma once
// The record key and value of range and metarange files, and the package's error values that the
// range-file code builds on.

#include <map>
#include <string>

#include "platform/errors/errors.h"

namespace vexmor::graveler {

// The user key of a record. It owns its bytes: a copy is independent of the original.
using Key = std::string;

// A decoded record value: the identity of what the record names and its data.
struct Value {
  std::string Identity;
  std::string Data;
  friend bool operator==(const Value&, const Value&) = default;
};

using Metadata = std::map<std::string, std::string>;

// Roots.
inline const Error ErrGravelerBase = errors::New("");
inline const Error ErrGravelerValidation = errors::New("validation error");

// Message-carrying values: their text alone, wrapping the base so both identities hold.
inline const Error ErrGravelerNotFound = errors::WithCauses("not found", {ErrGravelerBase});

// Formatted validation values.
inline const Error ErrInvalidValue = errors::Wrap(ErrGravelerValidation, "invalid value");
inline const Error ErrInvalidType = errors::Wrap(ErrGravelerValidation, "invalid type");
inline const Error ErrRequiredValue = errors::Wrap(ErrGravelerValidation, "required value");

}  // namespace vexmor::graveler
