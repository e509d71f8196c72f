#pragma once
// The table reader's error value: every refusal of a damaged or unsupported file is a corruption
// error that carries its own text and is recognised with errors::Is(err, ErrCorruption). Read errors
// of the file itself are passed on unchanged and are therefore not corruption errors.

#include <utility>

#include "platform/errors/errors.h"

namespace vexmor::sstable {

inline const Error ErrCorruption = errors::New("sstable: corruption");

template <typename... Args>
Error Corruptf(fmt::format_string<Args...> format, Args&&... args) {
  return errors::WithCauses(fmt::format(format, std::forward<Args>(args)...), {ErrCorruption});
}

}  // namespace vexmor::sstable
