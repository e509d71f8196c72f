/*
 * Passes log lines to one process-wide sink, kept in an atomic pointer so that it can be replaced
 * while other threads log.
 */
#include "pkg/httputil/log_seam.h"

#include <atomic>

namespace vexmor::httputil {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void Log(const Context* ctx, LogLevel level, std::string_view message, std::span<const LogField> fields) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(ctx, level, message, fields);
}

}  // namespace vexmor::httputil
