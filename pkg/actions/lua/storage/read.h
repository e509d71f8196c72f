#pragma once
// Reading a storage answer into one string for a script, which the state's memory cap would refuse
// beyond its size anyway.

#include <string>

#include "pkg/block/reader.h"

namespace vexmor::actions::lua::storage {

// r to its end; fails once more than limit bytes arrived ("object larger than <limit> bytes").
inline Result<std::string> ReadWithin(block::Reader& r, size_t limit) {
  std::string out;
  auto n = block::CopyTo(r, [&](std::string_view piece) -> Error {
    if (piece.size() > limit - out.size()) return errors::Errorf("object larger than {} bytes", limit);
    out.append(piece);
    return {};
  });
  if (!n) return Fail(n.error());
  return out;
}

}  // namespace vexmor::actions::lua::storage
