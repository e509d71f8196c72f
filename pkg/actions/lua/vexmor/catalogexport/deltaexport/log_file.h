#pragma once
// Files of a table's "_delta_log" as the repository holds them.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class vexmorClient;

// The repository path of a log file: table path, "_delta_log" and name joined with "/" and
// cleaned. An empty name gives the directory itself followed by "/" (the listing prefix).
std::string deltaLogPath(std::string_view table_path, std::string_view name);

// The bytes of deltaLogPath(table_path, name) at repository and ref. A status other than 200 is
// ErrUnexpectedStatus: "unexpected status: get delta log json \"<path>\" status <n>".
Result<std::string> fetchDeltaLogFile(const vexmorClient& client, std::string_view repository, std::string_view ref,
                                      std::string_view table_path, std::string_view name);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
