// The one instantiation of the JSON templates that json.hpp beside this file declares extern.
#define VEXMOR_JSON_INSTANTIATE
#include <nlohmann/json.hpp>

#define VEXMOR_JSON_TEMPLATE template
#include "nlohmann/json_instances.inc"
