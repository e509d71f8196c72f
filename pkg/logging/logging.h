#pragma once
// The process logger: one level, one set of outputs and one line format for the whole program,
// reached through Logger values that carry fields. A component takes its logger from its context
// (FromContext) and adds fields with WithField/WithFields; every With... returns a new logger.
//
// Writing methods check the level before they format anything, so a disabled call costs a load
// and a compare, and allocates nothing. Messages of the ...f forms use fmt's "{}" syntax, checked
// at compile time. Every line carries the file and line of the call that wrote it.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace vexmor::logging {

// A line is written when its level's number is at most the process logger's level.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace": the names lines carry.
std::string_view LevelName(Level level);

// A field value: text, integer, boolean, number, duration, error or time.
class Value {
 public:
  // Names to texts, written as an object by the JSON format.
  using TextMap = std::map<std::string, std::string, std::less<>>;
  using Variant =
      std::variant<std::string, int64_t, uint64_t, bool, double, text::Duration, Error, text::Time, TextMap>;

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<uint64_t>(v)) {}
  template <std::same_as<bool> T>
  Value(T v) : v_(v) {}
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<text::Duration>(d)) {}
  Value(Error err) : v_(std::move(err)) {}
  Value(TextMap m) : v_(std::move(m)) {}
  template <typename Duration>
  Value(std::chrono::time_point<std::chrono::system_clock, Duration> t)
      : v_(std::chrono::time_point_cast<text::Duration>(t)) {}

  const Variant& variant() const { return v_; }
  // The value as a text line shows it: Go's %v forms (durations "1.5s", floats "1e+06", errors
  // their message or "<nil>", maps "map[k:v k2:v2]"); times in RFC 3339 with fraction, in the local zone.
  std::string Text() const;

 private:
  Variant v_;
};

// Field names to values, in name order.
using Fields = std::map<std::string, Value, std::less<>>;

// The first value of a writing method: the message text and the call's location.
struct Message {
  Message(const char* text, std::source_location loc = std::source_location::current()) : text(text), loc(loc) {}
  Message(std::string_view text, std::source_location loc = std::source_location::current()) : text(text), loc(loc) {}
  Message(const std::string& text, std::source_location loc = std::source_location::current()) : text(text), loc(loc) {}

  std::string_view text;
  std::source_location loc;
};

// A fmt format string checked against the arguments at compile time, with the call's location.
// fmt::runtime(s) passes a format only known at run time.
template <typename... Args>
struct FormatString {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s, std::source_location loc = std::source_location::current())
      : format(s), loc(loc) {}
  FormatString(fmt::basic_runtime<char> s, std::source_location loc = std::source_location::current())
      : format(s), loc(loc) {}

  fmt::format_string<Args...> format;
  std::source_location loc;
};

// What Panic and Panicf throw after writing their line: the message and the logger's fields.
class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, Fields fields) : std::runtime_error(message), fields_(std::move(fields)) {}
  const Fields& Data() const { return fields_; }

 private:
  Fields fields_;
};

namespace detail {
// The process logger's level; read by every writing call.
extern std::atomic<int> process_level;

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

void AppendOperand(fmt::memory_buffer& buf, std::string_view v);
void AppendOperand(fmt::memory_buffer& buf, const Value& v);

template <typename T>
void AppendOperand(fmt::memory_buffer& buf, const T& v) {
  if constexpr (kIsText<T>) {
    AppendOperand(buf, std::string_view(v));
  } else if constexpr (std::is_constructible_v<Value, const T&>) {
    AppendOperand(buf, Value(v));
  } else {
    fmt::format_to(fmt::appender(buf), "{}", v);
  }
}

// Go's Sprint: operands one after another, a space between two operands when neither is text.
template <typename... Rest>
void Sprint(fmt::memory_buffer& buf, std::string_view first, const Rest&... rest) {
  buf.append(first);
  [[maybe_unused]] bool prev_text = true;
  (
      [&] {
        if (!kIsText<Rest> && !prev_text) buf.push_back(' ');
        AppendOperand(buf, rest);
        prev_text = kIsText<Rest>;
      }(),
      ...);
}

// Writes the stdio buffers and ends the process with status 1 at once, without running static
// destructors or waiting for other threads.
[[noreturn]] void ExitFatal();
}  // namespace detail

// Whether the process logger writes lines of that level now: a caller on a hot path tests it
// before it builds a line's fields.
inline bool Enabled(Level level) {
  return static_cast<int>(level) <= detail::process_level.load(std::memory_order_relaxed);
}

// A structured logger. Cheap to copy, immutable, safe to share between threads. A default-made
// Logger (or a DummyLogger) writes nothing.
class Logger {
 public:
  Logger() = default;

  template <typename... Rest>
  void Trace(Message first, const Rest&... rest) const {
    Write(Level::Trace, first, rest...);
  }
  template <typename... Rest>
  void Debug(Message first, const Rest&... rest) const {
    Write(Level::Debug, first, rest...);
  }
  template <typename... Rest>
  void Info(Message first, const Rest&... rest) const {
    Write(Level::Info, first, rest...);
  }
  template <typename... Rest>
  void Warn(Message first, const Rest&... rest) const {
    Write(Level::Warn, first, rest...);
  }
  template <typename... Rest>
  void Warning(Message first, const Rest&... rest) const {
    Write(Level::Warn, first, rest...);
  }
  template <typename... Rest>
  void Error(Message first, const Rest&... rest) const {
    Write(Level::Error, first, rest...);
  }
  // Writes at fatal level (when enabled), then ends the process with status 1 whatever the level.
  template <typename... Rest>
  void Fatal(Message first, const Rest&... rest) const {
    if (!entry_) return;
    Write(Level::Fatal, first, rest...);
    detail::ExitFatal();
  }
  // Writes at panic level, then throws PanicError.
  template <typename... Rest>
  void Panic(Message first, const Rest&... rest) const {
    Write(Level::Panic, first, rest...);
  }
  // Writes at the given level; at panic level it also throws PanicError (fatal does not exit).
  template <typename... Rest>
  void Log(Level level, Message first, const Rest&... rest) const {
    Write(level, first, rest...);
  }

  template <typename... Args>
  void Tracef(FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteF(Level::Trace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteF(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteF(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteF(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warningf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteF(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteF(Level::Error, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Fatalf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!entry_) return;
    WriteF(Level::Fatal, f, std::forward<Args>(args)...);
    detail::ExitFatal();
  }
  template <typename... Args>
  void Panicf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteF(Level::Panic, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Logf(Level level, FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteF(level, f, std::forward<Args>(args)...);
  }

  // Whether lines of that level are written, by the process logger's current level. A
  // DummyLogger answers true.
  bool IsTracing() const { return Enabled(Level::Trace); }
  bool IsDebugging() const { return Enabled(Level::Debug); }
  bool IsInfo() const { return Enabled(Level::Info); }
  bool IsWarn() const { return Enabled(Level::Warn); }
  bool IsError() const { return Enabled(Level::Error); }

  // A logger with this one's fields, bound to ctx, plus the fields ctx carries.
  Logger WithContext(const Context& ctx) const;
  // A logger with the field "error" set to err.
  Logger WithError(const vexmor::Error& err) const;
  // WithFields of a one-entry map.
  Logger WithField(std::string_view name, Value value) const;
  // A logger with this one's fields plus the given ones (a given name replaces an existing one).
  // A duration field "d" becomes "d" = its nanoseconds and "d_str" = its text ("1.5s").
  Logger WithFields(const Fields& fields) const;

  // The context bound by WithContext, if any.
  const Context* BoundContext() const;

 protected:
  struct Entry;
  explicit Logger(std::shared_ptr<const Entry> entry) : entry_(std::move(entry)) {}

 private:
  friend Logger ContextUnavailable();

  bool Enabled(Level level) const { return !entry_ || logging::Enabled(level); }
  bool Writes(Level level) const { return entry_ && logging::Enabled(level); }

  template <typename... Rest>
  void Write(Level level, const Message& first, const Rest&... rest) const {
    if (!Writes(level)) return;
    fmt::memory_buffer buf;
    detail::Sprint(buf, first.text, rest...);
    Emit(level, first.loc, std::string_view(buf.data(), buf.size()));
  }
  template <typename... Args>
  void WriteF(Level level, const FormatString<std::type_identity_t<Args>...>& f, Args&&... args) const {
    if (!Writes(level)) return;
    fmt::memory_buffer buf;
    fmt::format_to(fmt::appender(buf), f.format, std::forward<Args>(args)...);
    Emit(level, f.loc, std::string_view(buf.data(), buf.size()));
  }
  // Formats and writes one line; at panic level then throws PanicError.
  void Emit(Level level, const std::source_location& loc, std::string_view message) const;

  std::shared_ptr<const Entry> entry_;  // null: writes nothing
};

// A logger that writes nothing: Fatal does not end the process, Panic does not throw, every
// With... gives a DummyLogger and every Is... answers true.
class DummyLogger : public Logger {
 public:
  DummyLogger() = default;
};

// The process logger with no fields, for code that has no context.
Logger ContextUnavailable();
// The process logger with the fields ctx carries (none when it carries none).
Logger FromContext(const Context& ctx);
// The fields ctx carries; empty when none.
Fields GetFieldsFromContext(const Context& ctx);
// A child of ctx that carries ctx's fields plus the given ones. When ctx already carries fields,
// the given ones are written into that same map, so they also show through ctx and every context
// that shares the map. A map is shared along one chain; extend it from one thread at a time.
Context AddFields(const Context& ctx, const Fields& fields);

// Sets the level by name, in any case: "none"/"null" (panic, and every line discarded), "panic",
// "error", "warn"/"warning", "info", "debug", "trace". Other names ("fatal" too) change nothing.
void SetLevel(std::string_view name);
Level GetLevel();

// One output of the process logger. WriteLine takes one whole line, "\n" included, and may be
// called from several threads at once.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual vexmor::Error WriteLine(std::string_view line) = 0;
  virtual bool IsTerminal() const { return false; }
};

// Outputs by name: "-" standard output, "=" standard error, an empty name skipped, anything else a
// log file rotated at max_size_mb megabytes (0: 100) with files_keep rotated files kept (0: all). With no
// names the outputs stay as they were. Fails only when closing the previous log files fails.
vexmor::Error SetOutputs(const std::vector<std::string>& names, int64_t max_size_mb, int files_keep);
// Replaces the outputs with the given writers (for tests and embedders).
void SetOutputWriters(std::vector<std::shared_ptr<LineWriter>> writers);
// Closes the log files opened by the last SetOutputs.
vexmor::Error CloseWriters();

// A stack frame as the caller prettifier sees it.
struct Frame {
  std::string_view function;
  std::string_view file;
  unsigned line = 0;
};
// Turns a frame into (function text, file text); an empty text leaves that item out.
using CallerPrettyfierFunc = std::function<std::pair<std::string, std::string>(const Frame&)>;

struct OutputFormatOptions {
  CallerPrettyfierFunc CallerPrettyfier;
};
using OutputFormatOption = std::function<void(OutputFormatOptions&)>;
OutputFormatOption WithCallerPrettyfier(CallerPrettyfierFunc f);

// "text" (logfmt-style key=value lines, colours on a terminal unless NO_COLOR is set to something
// other than "" or "0") or "json" (one object per line, keys sorted), in any case. Other names
// leave the format unchanged. Callers are trimmed by logCallerTrimmer unless an option says else.
void SetOutputFormat(std::string_view name, const std::vector<OutputFormatOption>& options = {});

// The caller prettifier of the "text" and "json" formats: (function, "file:line"). The file is
// repository-relative (outside the repository: the path after a directory whose name begins with
// "vexmor", any case); the function is ShortFunctionName of the frame's.
std::pair<std::string, std::string> logCallerTrimmer(const Frame& frame);

// The qualified name a reader can search for, from a compiler's function signature: without the
// return type, parameters, qualifiers, template arguments and "{anonymous}::"; a lambda shows as
// "<lambda>" after the function it is in.
//   "vexmor::Result<X> vexmor::block::factory::{anonymous}::buildLocalAdapter(const vexmor::Context&)"
//     -> "vexmor::block::factory::buildLocalAdapter"
std::string ShortFunctionName(std::string_view signature);

// The logger the S3 client code takes: "WARN" lines at warn level, every other classification at
// debug level.
struct AWSAdapter {
  logging::Logger Logger;

  template <typename... Args>
  void Logf(std::string_view classification, FormatString<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (classification == "WARN") {
      Logger.Logf<Args...>(Level::Warn, f, std::forward<Args>(args)...);
    } else {
      Logger.Logf<Args...>(Level::Debug, f, std::forward<Args>(args)...);
    }
  }
};

}  // namespace vexmor::logging
