#pragma once
// One page of an object listing or of a diff of two refs, as the exporter reads it: the "path" of
// each result and the pagination's "has_more" and "next_offset". Other keys are ignored.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

struct listingPage {
  std::vector<std::string> paths;
  bool has_more = false;
  std::string next_offset;
};

// Text that is not JSON wraps ErrJSONSyntax; a value of another kind than read wraps ErrJSONType.
Result<listingPage> decodeListingPage(std::string_view body);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
