/*
 * Turns one Record into one finished line: FormatLine picks JSON, coloured text or plain text, and
 * each layout asks CallerOf for the function and file and SortedFields for the fields, then
 * appends to the given buffer. Values go through AppendJSONValue in JSON, and through
 * AppendValueText and the quoting rule in the text layouts. The second half shortens what the
 * compiler reports about a call site: TrimFile cuts paths and ShortFunctionName cuts signatures,
 * whose results ShortFunctionNameOf keeps for the rest of the run. That cache, behind its own
 * lock, and the start time are the state shared between calls.
 */
#include "pkg/logging/formatter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/gojson/gojson.h"

namespace vexmor::logging {
namespace internal {
namespace {

using Clock = std::chrono::system_clock;

// Origin of the seconds counter of terminal lines without full timestamps.
Clock::time_point ProcessStart() {
  static const auto start = Clock::now();
  return start;
}
// Forces the static in ProcessStart to be set during static initialization; otherwise the first
// coloured line would start the clock and show 0000.
[[maybe_unused]] const auto kStartedAt = ProcessStart();
constexpr size_t kLongestLevelName = 7;  // "warning"

void Append(fmt::memory_buffer& out, std::string_view s) { out.append(s); }

// Time values keep their fraction; the time of a line is whole seconds, as the usual logfmt and
// JSON consumers of these lines expect.
std::string TimeText(text::Time t) { return text::FormatRFC3339Nano(t, text::LocalOffset(t)); }
std::string LineTime(text::Time t) { return text::FormatRFC3339(t, text::LocalOffset(t)); }

// Keys a line writes itself; fields under those names are renamed "fields.<name>".
bool ClashesWithFixedKey(std::string_view k, bool has_caller) {
  return k == "time" || k == "msg" || k == "level" || k == "logrus_error" ||
         (has_caller && (k == "func" || k == "file"));
}

// The result points into the given map, so that map must outlive it and stay unchanged while it is
// used.
std::vector<std::pair<std::string, const Value*>> SortedFields(const Fields& fields, bool has_caller) {
  std::vector<std::pair<std::string, const Value*>> out;
  out.reserve(fields.size());
  bool renamed = false;
  for (const auto& [k, v] : fields) {
    if (ClashesWithFixedKey(k, has_caller)) {
      out.emplace_back("fields." + k, &v);
      renamed = true;
    } else {
      out.emplace_back(k, &v);
    }
  }
  // The map is already in key order, so only a rename can break it: "host", "level" becomes
  // "host", "fields.level", which has to be swapped.
  if (renamed) std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Go's encoding/json text of a float; the infinities and NaN, which JSON has no numbers for, are
// written as quoted text to keep the line rather than drop it.
void AppendJSONFloat(fmt::memory_buffer& out, double v) {
  if (!std::isfinite(v)) {
    out.push_back('"');
    Append(out, text::FormatFloat(v));
    out.push_back('"');
    return;
  }
  Append(out, gojson::FormatFloat(v));
}

// Writes each alternative in its JSON type: numbers and booleans bare, a duration as its integer
// count, an empty error as null. The last branch can only be a time, the one alternative left in
// the variant.
void AppendJSONValue(fmt::memory_buffer& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          gojson::AppendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          Append(out, x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(fmt::appender(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendJSONFloat(out, x);
        } else if constexpr (std::is_same_v<T, text::Duration>) {
          fmt::format_to(fmt::appender(out), "{}", x.count());
        } else if constexpr (std::is_same_v<T, vexmor::Error>) {
          if (x) {
            gojson::AppendQuoted(out, x.Message());
          } else {
            Append(out, "null");
          }
        } else if constexpr (std::is_same_v<T, Value::TextMap>) {
          out.push_back('{');
          for (bool first = true; const auto& [k, text] : x) {
            if (!first) out.push_back(',');
            first = false;
            gojson::AppendQuoted(out, k);
            out.push_back(':');
            gojson::AppendQuoted(out, text);
          }
          out.push_back('}');
        } else {
          gojson::AppendQuoted(out, TimeText(x));
        }
      },
      v.variant());
}

// The logfmt rule: bare when every byte is a letter, digit or one of "-._/@^+".
bool NeedsQuoting(const Formatter& f, std::string_view s) {
  if (s.empty()) return f.quote_empty;
  // The ranges are spelled out so that the locale plays no part. Bytes of 0x80 and above match
  // none of them, so any non-ASCII text is quoted.
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return !(alnum || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+');
  });
}

void AppendTextString(const Formatter& f, fmt::memory_buffer& out, std::string_view s) {
  if (NeedsQuoting(f, s)) {
    Append(out, text::Quote(s));
  } else {
    Append(out, s);
  }
}

void AppendTextValue(const Formatter& f, fmt::memory_buffer& out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.variant())) return AppendTextString(f, out, *s);
  // Other kinds are rendered first because quoting depends on the whole text: "1.5s" and "1e+06"
  // stay bare, while "map[k:v]" is quoted for its brackets and colon.
  fmt::memory_buffer tmp;
  AppendValueText(tmp, v);
  AppendTextString(f, out, std::string_view(tmp.data(), tmp.size()));
}

struct Caller {
  std::string function;
  std::string file;
};

// trim_callers is tested first and so wins over a prettifier that is also set. It gives the same
// texts as logCallerTrimmer, but takes the function name from the cache. With neither, both texts
// are left as the compiler gave them.
Caller CallerOf(const Formatter& f, const std::source_location& loc) {
  const Frame frame{loc.function_name(), loc.file_name(), loc.line()};
  if (f.trim_callers) {
    return {ShortFunctionNameOf(loc.function_name()), TrimmedFileLine(frame.file, frame.line)};
  }
  if (f.prettyfier) {
    auto [function, file] = f.prettyfier(frame);
    return {std::move(function), std::move(file)};
  }
  return {std::string(frame.function), fmt::format("{}:{}", frame.file, frame.line)};
}

void FormatJSON(const Formatter& f, const Record& r, fmt::memory_buffer& out) {
  const Caller caller = CallerOf(f, r.loc);
  auto keys = SortedFields(r.fields, true);
  const std::string time = LineTime(r.time);
  // The line's own keys join the fields; the whole object is written in key order.
  struct Item {
    std::string_view key;
    // Null for the line's own keys, whose value is then in text.
    const Value* value;
    std::string_view text;
  };
  // The items only view their strings, so keys, time and caller must stay alive and unmodified
  // until the object is written.
  std::vector<Item> items;
  // The five extra places are for time, msg, level, func and file.
  items.reserve(keys.size() + 5);
  for (const auto& [k, v] : keys) items.push_back({k, v, {}});
  items.push_back({"time", nullptr, time});
  items.push_back({"msg", nullptr, r.message});
  items.push_back({"level", nullptr, LevelName(r.level)});
  // A prettifier may return an empty text to leave an item out. An empty message, by contrast,
  // still gives a "msg" key here, though not in plain text.
  if (!caller.function.empty()) items.push_back({"func", nullptr, caller.function});
  if (!caller.file.empty()) items.push_back({"file", nullptr, caller.file});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });

  out.push_back('{');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    gojson::AppendQuoted(out, items[i].key);
    out.push_back(':');
    if (items[i].value != nullptr) {
      AppendJSONValue(out, *items[i].value);
    } else {
      gojson::AppendQuoted(out, items[i].text);
    }
  }
  Append(out, "}\n");
}

void AppendPair(const Formatter& f, fmt::memory_buffer& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  Append(out, key);
  out.push_back('=');
  AppendTextString(f, out, value);
}

// The order is fixed: time, level, msg, func, file, then the fields by name. The time and a
// "file:line" text contain colons, so the quoting rule puts them in quotes.
void FormatPlainText(const Formatter& f, const Record& r, fmt::memory_buffer& out) {
  const Caller caller = CallerOf(f, r.loc);
  Append(out, "time=");
  AppendTextString(f, out, LineTime(r.time));
  AppendPair(f, out, "level", LevelName(r.level));
  if (!r.message.empty()) AppendPair(f, out, "msg", r.message);
  if (!caller.function.empty()) AppendPair(f, out, "func", caller.function);
  if (!caller.file.empty()) AppendPair(f, out, "file", caller.file);
  for (const auto& [k, v] : SortedFields(r.fields, true)) {
    out.push_back(' ');
    Append(out, k);
    out.push_back('=');
    AppendTextValue(f, out, *v);
  }
  out.push_back('\n');
}

// The numbers are ANSI foreground colours: 37 white, 33 yellow, 31 red and, for info, 36 cyan.
int LevelColor(Level level) {
  switch (level) {
    case Level::Debug:
    case Level::Trace: return 37;
    case Level::Warn: return 33;
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: return 31;
    default: return 36;
  }
}

void FormatColoredText(const Formatter& f, const Record& r, fmt::memory_buffer& out) {
  const int color = LevelColor(r.level);
  std::string level(LevelName(r.level));
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::toupper(c); });
  if (f.pad_level) {
    // Pads to seven characters, so "INFO" gets three spaces and fields after it line up with
    // "WARNING".
    level.resize(std::max(level.size(), kLongestLevelName), ' ');
  } else {
    // Cuts to four letters: "WARNING" becomes "WARN" and "ERROR" becomes "ERRO". No level name is
    // shorter than four, so nothing is padded with null characters.
    level.resize(4);
  }
  std::string_view message = r.message;
  // The line gets its own newline at the end; a trailing one in the message would split the fields
  // off onto the next line. Just one is removed.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  const Caller caller = CallerOf(f, r.loc);
  std::string caller_text = caller.file.empty()       ? caller.function
                            : caller.function.empty() ? caller.file
                                                      : caller.file + " " + caller.function;
  // Without full timestamps this is whole seconds since the start, at least four digits wide: 75.9
  // seconds gives "0075".
  const std::string when =
      f.full_timestamp
          ? LineTime(r.time)
          : fmt::format("{:04d}",
                        std::chrono::duration_cast<std::chrono::seconds>(r.time - text::Time(ProcessStart())).count());
  // The message is padded to 44 columns so that the fields of short messages line up; a longer
  // message is kept whole and pushes them right.
  fmt::format_to(fmt::appender(out), "\x1b[{}m{}\x1b[0m[{}]{} {:<44} ", color, level, when, caller_text, message);
  for (const auto& [k, v] : SortedFields(r.fields, true)) {
    fmt::format_to(fmt::appender(out), " \x1b[{}m{}\x1b[0m=", color, k);
    AppendTextValue(f, out, *v);
  }
  out.push_back('\n');
}

}  // namespace

// Appends the text without quotes or escapes; text layouts add those afterwards. Value::Text and
// the operands of log messages use it too, so a value reads the same in a message and in a field.
void AppendValueText(fmt::memory_buffer& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          Append(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          Append(out, x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(fmt::appender(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          Append(out, text::FormatFloat(x));
        } else if constexpr (std::is_same_v<T, text::Duration>) {
          Append(out, text::FormatDuration(x));
        } else if constexpr (std::is_same_v<T, vexmor::Error>) {
          Append(out, errors::Text(x));
        } else if constexpr (std::is_same_v<T, Value::TextMap>) {
          Append(out, "map[");
          for (bool first = true; const auto& [k, text] : x) {
            if (!first) out.push_back(' ');
            first = false;
            fmt::format_to(fmt::appender(out), "{}:{}", k, text);
          }
          out.push_back(']');
        } else {
          Append(out, TimeText(x));
        }
      },
      v.variant());
}

void FormatLine(const Formatter& f, const Record& r, bool terminal, fmt::memory_buffer& out) {
  // JSON is decided before the terminal is looked at, so it never carries colour codes.
  if (f.json) return FormatJSON(f, r, out);
  if (terminal && !f.disable_colors) return FormatColoredText(f, r, out);
  FormatPlainText(f, r, out);
}

}  // namespace internal

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only by a number cast to Level that names none of the cases.
  return "unknown";
}

std::string Value::Text() const {
  fmt::memory_buffer out;
  internal::AppendValueText(out, *this);
  return fmt::to_string(out);
}

namespace {

// The repository root as the build gives it, ending in "/".
#ifdef VEXMOR_SOURCE_ROOT
constexpr std::string_view kSourceRoot = VEXMOR_SOURCE_ROOT;
#else
constexpr std::string_view kSourceRoot;
#endif
constexpr std::string_view kProductWord = "vexmor";

size_t FindIgnoringCase(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == haystack.end() ? std::string_view::npos : static_cast<size_t>(it - haystack.begin());
}

std::string_view TrimFile(std::string_view file) {
  // The repository root plays the part of the directory named after the product: checkouts (and
  // worktrees) need not be named so, and a directory such as services/vexmorapi must not be
  // taken for the root.
  if (!kSourceRoot.empty() && file.starts_with(kSourceRoot)) return file.substr(kSourceRoot.size());
  if (const size_t at = FindIgnoringCase(file, kProductWord); at != std::string_view::npos) {
    file.remove_prefix(at + kProductWord.size());
    // Drops the rest of the matched directory's name, such as a "-2" suffix, up to the next slash.
    if (const size_t slash = file.find('/'); slash != std::string_view::npos) file.remove_prefix(slash);
  }
  // A path that matched nothing loses just its leading slash: "/usr/include/x.h" becomes
  // "usr/include/x.h".
  if (file.starts_with('/')) file.remove_prefix(1);
  return file;
}

bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Length of the operator's name at text ("operator()", "operator<<", "operator bool"), or 0 when
// text does not start with one.
size_t OperatorNameLength(std::string_view text) {
  constexpr std::string_view kOperator = "operator";
  // A following identifier character means a longer word, such as "operators", and not an
  // operator.
  if (!text.starts_with(kOperator) || (text.size() > kOperator.size() && IsIdentifierChar(text[kOperator.size()]))) {
    return 0;
  }
  // The call operator is handled apart because its first "(" belongs to the name:
  // "operator()(int)" gives 10. For the others the first "(" opens the parameters, so
  // "operator<<(int)" also gives 10.
  if (text.substr(kOperator.size()).starts_with("()")) return kOperator.size() + 2;
  const size_t open = text.find('(', kOperator.size());
  return open == std::string_view::npos ? text.size() : open;
}

}  // namespace

// Walks the signature once, collecting characters outside brackets. For "int ns::Foo<T>::run(int)
// const", "int" is collected and dropped at the space, "<T>" and "(int)" are skipped, and the
// space after the parameters ends the walk with "ns::Foo::run".
std::string ShortFunctionName(std::string_view signature) {
  if (const size_t with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  constexpr std::string_view kAnonymous = "{anonymous}::";
  constexpr std::string_view kLambda = "<lambda";
  std::string out;
  int depth = 0;              // inside (), <>, [] or {}
  bool after_params = false;  // the function's own parameter list has closed
  for (size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    // All bracket kinds share one counter, and nothing inside them is collected. Spaces in there,
    // as in "std::map<int, int>", therefore do not clear the name.
    if (depth > 0) {
      if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
      // Only a ")" that returns to depth 0 counts; in "<lambda(int)>" the parenthesis closes at
      // depth 1, so the walk goes on.
      if (depth == 0 && c == ')') after_params = true;
      continue;
    }
    const std::string_view rest = signature.substr(i);
    if (after_params) {
      // Qualifiers (" const", " &&") end the name; "::" goes on into a local entity (a lambda).
      if (!rest.starts_with("::")) break;
      // The colons then fall through and are collected, so "f()::<lambda(int)>" gives
      // "f::<lambda>".
      after_params = false;
    }
    // An operator's name is taken whole before the other cases see it; otherwise the "<" of
    // "operator<<" would open a bracket and the space in "operator bool" would clear the name.
    if ((i == 0 || !IsIdentifierChar(signature[i - 1])) && OperatorNameLength(rest) > 0) {
      const size_t n = OperatorNameLength(rest);
      out.append(rest.substr(0, n));
      // One less than the length, because the loop's own ++i adds the last step.
      i += n - 1;
    } else if (rest.starts_with(kAnonymous)) {
      // Must come before the bracket case, which would skip just "{anonymous}" and leave "a::::f"
      // instead of "a::f".
      i += kAnonymous.size() - 1;
    } else if (c == ' ') {
      out.clear();  // what came before was the return type
    } else if (c == '(' || c == '<' || c == '[' || c == '{') {
      if (c == '<' && rest.starts_with(kLambda)) out += "<lambda>";
      depth = 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Works the name out each time, since a Frame's function is a plain view whose address need not
// last as a cache key.
std::pair<std::string, std::string> logCallerTrimmer(const Frame& frame) {
  return {ShortFunctionName(frame.function), internal::TrimmedFileLine(frame.file, frame.line)};
}

namespace internal {

std::string TrimmedFileLine(std::string_view file, unsigned line) { return fmt::format("{}:{}", TrimFile(file), line); }

const std::string& ShortFunctionNameOf(const char* function_name) {
  // Keyed by the text's address: source locations keep their texts for the whole run, so each call
  // site's name is worked out once and every later line only looks it up.
  static auto* mu = new std::shared_mutex();
  // Allocated and never freed, so lines written while static objects are destroyed can still use
  // the cache.
  static auto* names = new std::unordered_map<const char*, std::string>();
  {
    std::shared_lock lock(*mu);
    if (auto it = names->find(function_name); it != names->end()) return it->second;
  }
  // Done without a lock, so a slow parse does not hold up other threads. Two threads may both work
  // out a name; try_emplace keeps the first one stored.
  std::string name = ShortFunctionName(function_name);
  std::unique_lock lock(*mu);
  // The reference stays valid after the lock is released: entries are never erased or changed, and
  // an unordered_map does not move its elements when it grows.
  return names->try_emplace(function_name, std::move(name)).first->second;
}

}  // namespace internal

}  // namespace vexmor::logging
