#pragma once
// Where an export puts its files.

#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  // Stores one whole file. path is relative to the export base: "_delta_log/<name>", or
  // "_delta_log/_sidecars/<name>" for a sidecar. A file of the same name is simply written again.
  virtual Error WriteFile(std::string_view path, std::string_view data) = 0;
};

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
