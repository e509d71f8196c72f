// Fuzz target of the log-line and schema readers: any input ends in an action, no action or an
// error, and whatever decodes writes back to a line that decodes to the same line again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deltorn/action/action.h"
#include "deltorn/types/data_type.h"

namespace {

void CheckLine(std::string_view line) {
  auto action = deltorn::action::FromJson(line);
  if (!action || !action->has_value()) return;
  auto written = deltorn::action::Json(**action);
  if (!written) std::abort();  // a decoded action always encodes
  auto again = deltorn::action::FromJson(*written);
  if (!again || !again->has_value()) std::abort();
  auto rewritten = deltorn::action::Json(**again);
  if (!rewritten || *rewritten != *written) std::abort();
}

void CheckSchema(std::string_view text) {
  auto type = deltorn::types::FromJSON(text);
  if (!type) return;
  auto written = deltorn::types::ToJSON(*type);
  if (!written) std::abort();
  auto again = deltorn::types::FromJSON(*written);
  if (!again) std::abort();
  auto rewritten = deltorn::types::ToJSON(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckLine(text);
  CheckSchema(text);
  return 0;
}
