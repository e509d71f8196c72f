#include "pkg/auth/wildcard/wildcard.h"

#include <optional>

namespace vexmor::auth::wildcard {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the character at the head of s (s not empty): a well-formed UTF-8 sequence, else 1.
size_t CharLen(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 1;
  for (size_t i = 2; i < n; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(s[i]))) return 1;
  }
  return n;
}

// Matches the star-free chunk at the head of name; the rest of name on success.
std::optional<std::string_view> MatchChunk(std::string_view chunk, std::string_view name) {
  for (char c : chunk) {
    if (name.empty()) return std::nullopt;
    if (c == '?') {
      name.remove_prefix(CharLen(name));
    } else {
      if (name[0] != c) return std::nullopt;
      name.remove_prefix(1);
    }
  }
  return name;
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    while (!pattern.empty() && pattern[0] == '*') {
      star = true;
      pattern.remove_prefix(1);
    }
    const size_t end = pattern.find('*');
    const std::string_view chunk = pattern.substr(0, end);
    pattern = end == std::string_view::npos ? std::string_view() : pattern.substr(end);
    if (star && chunk.empty()) return true;

    if (auto rest = MatchChunk(chunk, name); rest && (rest->empty() || !pattern.empty())) {
      name = *rest;
      continue;
    }
    if (!star) return false;
    bool found = false;
    for (size_t i = 0; i < name.size() && !found; ++i) {
      auto rest = MatchChunk(chunk, name.substr(i + 1));
      // The last chunk must reach the end of the name; try a later offset instead.
      if (!rest || (pattern.empty() && !rest->empty())) continue;
      name = *rest;
      found = true;
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace vexmor::auth::wildcard
