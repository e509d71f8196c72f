#include "pkg/auth/wildcard/wildcard.h"

#include <optional>

#include "platform/text/utf8.h"

namespace vexmor::auth::wildcard {
namespace {

// Matches the star-free chunk at the head of name; the rest of name on success.
std::optional<std::string_view> MatchChunk(std::string_view chunk, std::string_view name) {
  for (char c : chunk) {
    if (name.empty()) return std::nullopt;
    if (c == '?') {
      name.remove_prefix(text::DecodeRune(name).width);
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
