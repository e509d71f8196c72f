/*
 * Small independent helpers: strict integer parsing, interval durations, a nesting check for JSON
 * text and a line logger. Durations pass through three steps: the text is cut into lower-case
 * words, the unit word is mapped to an abbreviation, and the number is parsed and, for days and
 * weeks, scaled. Only the logger keeps state between calls, a mutex.
 */
#include "deltorn/internal/util/util.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace deltorn::internal::util {

namespace errors = vexmor::errors;

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a leading "-" but not "+"; a sign must be followed by digits.
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  const bool minus = s.starts_with('-');
  // With the plus already removed, "+-5" would otherwise be read as -5.
  if (plus && minus) return std::nullopt;
  const size_t first = minus ? 1 : 0;
  // Also refuses the empty string and a lone sign, before the index could run past the end.
  if (s.size() <= first || s[first] < '0' || s[first] > '9') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code catches values outside the 64-bit range, and the end check catches trailing
  // text such as "12x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The comparison is exact, including case.
bool IsSupportedReaderFeature(std::string_view feature) { return feature == "deletionVectors"; }

namespace {

struct Unit {
  std::string_view word;
  std::string_view abbreviation;
};
constexpr std::array<Unit, 7> kUnits = {{{"nanosecond", "ns"},
                                         {"microsecond", "us"},
                                         {"millisecond", "ms"},
                                         {"second", "s"},
                                         {"hour", "h"},
                                         {"day", "d"},
                                         {"week", "w"}}};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (IsSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The duration parser knows units up to hours; days and weeks are read as hours and scaled.
vexmor::Result<std::chrono::nanoseconds> ParseWithDays(const std::string& number, std::string_view unit) {
  // Zero marks the units that the duration parser reads itself.
  const int hours = unit == "d" ? 24 : unit == "w" ? 24 * 7 : 0;
  if (hours == 0) return vexmor::text::ParseDuration(number + std::string(unit));
  auto per_hour = vexmor::text::ParseDuration(number + "h");
  if (!per_hour) {
    // The message is built anew so that it shows the unit that was asked for and not the "h" used
    // internally.
    return vexmor::Fail(errors::Errorf("time: invalid duration \"{}{}\"", number, unit));
  }
  const auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // Dividing the limit avoids overflowing in the test itself. For weeks the factor is 168, so
  // 15250 weeks pass and 15251 are refused.
  if (std::llabs(per_hour->count()) > max / hours) {
    return vexmor::Fail(errors::Errorf("time: invalid duration \"{}{}\"", number, unit));
  }
  return *per_hour * hours;
}

}  // namespace

vexmor::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto words = Words(text);
  // Exactly three words are needed: "INTERVAL 2 week" gives "interval", "2" and "week", which is
  // read as 2h and scaled by 168 to 336 hours.
  if (words.size() != 3) return vexmor::Fail(errors::Errorf("can't parse duration from string {}", text));
  if (words[0] != "interval") {
    return vexmor::Fail(errors::Errorf("this is not a valid duration starting with {}", words[0]));
  }
  std::string_view abbreviation;
  for (const auto& u : kUnits) {
    if (u.word == words[2]) abbreviation = u.abbreviation;
  }
  return ParseWithDays(words[1], abbreviation);
}

// Counts open brackets outside strings in a single pass without recursion and does not check that
// the text is valid JSON. With max_depth 2, "[[1]]" passes and "[[[1]]]" fails at its third
// bracket.
vexmor::Error CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and expose brackets
        // inside it to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return errors::Errorf("json: exceeded max depth {}", max_depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return {};
}

// Takes a finished line, not a format string, so percent signs in it are printed as they are.
void Logf(std::string_view line) {
  static std::mutex mu;  // one line at a time, whole
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the local tm, where localtime would use storage shared between threads.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lock(mu);
  // The explicit length is needed because a string_view need not end in NUL.
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace deltorn::internal::util
