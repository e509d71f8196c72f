#pragma once
// The stored form of the mirror registry: one JSON record per organisation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "services/repoman/model/model.h"

namespace vexmor::repoman::json {

struct Mirror {
  std::string ID;
  std::string Status;
  std::string Name;
  std::string DestinationRegion;
  std::string StorageNamespace;
  std::string SourceRegion;
  std::string SourceRepository;
  int64_t CreationDateSecs = 0;
};

struct Mirroring {
  bool Enabled = false;
  // Null in a record that never held a mirror, an empty array once the last one was removed.
  std::optional<std::vector<Mirror>> Mirrors;
};

// Compact JSON with every key, in field order.
std::string Encode(const Mirroring& m);
// Unknown keys are ignored; a missing key leaves the empty value.
Result<Mirroring> Decode(std::string_view text);

model::Mirror ToModel(const Mirror& m);
Mirror FromModel(const model::Mirror& m);

// A one-line rendering of the whole record for error texts.
std::string Describe(const Mirroring& m);

}  // namespace vexmor::repoman::json
