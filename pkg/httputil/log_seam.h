#pragma once
// Where this package's log lines go until it writes through the structured logger: nowhere, unless
// a sink is installed. The logger's start-up installs a sink that forwards to the context's
// logger (or the process logger when ctx is null) with the given level and fields.

#include <span>
#include <string_view>

#include "platform/context/context.h"

namespace vexmor::httputil {

enum class LogLevel { kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

struct LogField {
  std::string_view key;
  std::string_view value;
};

using LogSink = void (*)(const Context* ctx, LogLevel level, std::string_view message, std::span<const LogField> fields);

void SetLogSink(LogSink sink);
void Log(const Context* ctx, LogLevel level, std::string_view message, std::span<const LogField> fields = {});

}  // namespace vexmor::httputil
