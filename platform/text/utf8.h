#pragma once
// UTF-8 as Go's unicode/utf8 reads it. Every piece of the system that walks text character by
// character (JSON and %q quoting, label checks, wildcard "?", masking) decodes with DecodeRune, so
// they all agree on where a character ends and on what is not UTF-8.

#include <cstddef>
#include <string_view>

namespace vexmor::text {

// Stands in for bytes that are not UTF-8 (U+FFFD).
inline constexpr char32_t kRuneError = 0xFFFD;

// One character at the head of a text and the bytes it takes.
struct Rune {
  char32_t value;
  size_t width;
  // A byte that starts no valid sequence; a real U+FFFD in the text has width 3.
  bool Invalid() const { return width == 1 && value == kRuneError; }
};

// The first character of s. A byte that does not start a well-formed sequence (a stray
// continuation byte, a truncated sequence, an overlong form, an encoded surrogate, a value past
// U+10FFFF) gives {kRuneError, 1}, so a caller steps over bad input one byte at a time. Empty s
// gives {kRuneError, 0}.
Rune DecodeRune(std::string_view s);

// Whether all of s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// Characters in s, each byte that is not UTF-8 counting as one.
size_t RuneCount(std::string_view s);

}  // namespace vexmor::text
