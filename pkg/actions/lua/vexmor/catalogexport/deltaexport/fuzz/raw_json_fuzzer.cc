// Fuzz target of the exporter's JSON scanner, which reads every line of a Delta log: any input ends
// in a value or an error, and what it writes reads back to itself (compaction and object encoding
// are fixed points).
//
// Built and run for 20 s over corpus/ by the actions_lua_vexmor_catalogexport_deltaexport_fuzz test.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/raw_json.h"

using namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)firstTopLevelKey(input);
  (void)decodeRawString(input);
  (void)decodeRawArray(input);
  if (auto compact = compactRaw(input)) {
    auto again = compactRaw(*compact);
    if (!again || *again != *compact) std::abort();
  }
  if (auto obj = decodeRawObject(input)) {
    const std::string encoded = obj->Encode();
    auto back = decodeRawObject(encoded);
    if (!back || back->Encode() != encoded) std::abort();
  }
  return 0;
}
