// Found before the system's copy of the JSON library (the directory is on every target's include
// path) and includes it. In unoptimised builds it also declares the library's most used templates
// instantiated elsewhere (json_instances.cc, linked into every target), so that the hundred-odd
// units that use JSON do not each generate, and the sanitizers instrument, their own copy of the
// parser, lexer, serializer and value type: that copy was a sixth of all the code the test build
// compiled. Optimised builds instantiate as usual, keeping the optimiser free to inline them.
#pragma once

#include_next <nlohmann/json.hpp>

#if !defined(__OPTIMIZE__) && !defined(VEXMOR_JSON_INSTANTIATE)
#define VEXMOR_JSON_TEMPLATE extern template
#include "json_instances.inc"
#undef VEXMOR_JSON_TEMPLATE
#endif
