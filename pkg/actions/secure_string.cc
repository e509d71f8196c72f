/*
 * Replaces environment templates in configured texts and remembers whether a text held one, so
 * that it can be masked later. NewSecureString scans the text with TemplateAt, cuts the variable's
 * name out of each match and asks an EnvGetter for its value. DescendArgs applies the same step to
 * the texts nested in a value.
 */
#include "pkg/actions/secure_string.h"

#include <cstdlib>

#include <fmt/format.h>

namespace vexmor::actions {
namespace {

// Length of the environment template that starts at text[i], or 0: "{{", an optional blank,
// "ENV.", as few characters as possible (no line end), an optional blank, "}}".
size_t TemplateAt(std::string_view text, size_t i) {
  if (text.substr(i, 2) != "{{") return 0;
  size_t j = i + 2;
  // One blank at most: with two, the "ENV." test below fails and the text stays as written.
  if (j < text.size() && text[j] == ' ') j++;
  if (text.substr(j, 4) != "ENV.") return 0;
  for (size_t k = j + 4; k < text.size() && text[k] != '\n'; k++) {
    // For "{{ ENV.A }}" at i = 0 the scan starts at k = 7 and finds the braces at 9, giving a
    // length of 11.
    if (text.substr(k, 2) == "}}") return k + 2 - i;
  }
  return 0;
}

std::string_view TrimTemplate(std::string_view match) {
  auto strip = [](char c) { return c == '{' || c == '}' || c == ' '; };
  while (!match.empty() && strip(match.front())) match.remove_prefix(1);
  while (!match.empty() && strip(match.back())) match.remove_suffix(1);
  return match;
}

}  // namespace

std::optional<std::string> EnvironmentVariableGetter::Lookup(std::string_view name) const {
  if (enabled && (prefix.empty() || name.starts_with(prefix))) {
    // A string_view need not end in a null byte, so getenv gets a copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  return std::string();
}

Result<SecureString> NewSecureString(std::string_view text, const EnvGetter& getter) {
  std::string out;
  int templates = 0;
  Error failure;
  size_t i = 0;
  while (i < text.size()) {
    // Tried at each position: in "{{{ ENV.A }}}" the first brace is copied and the match starts at
    // the second, which gives "{alpha}" when A is "alpha".
    const size_t len = TemplateAt(text, i);
    if (len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view match = text.substr(i, len);
    i += len;
    // After a failure later templates are skipped without a lookup, so the first missing name is
    // the one reported.
    if (failure) continue;
    templates++;
    const std::string_view inner = TrimTemplate(match);
    // Splits at the first dot, so "ENV.B.C" asks for "B.C".
    const size_t dot = inner.find('.');
    const std::string_view name = dot == std::string_view::npos ? std::string_view() : inner.substr(dot + 1);
    if (auto value = getter.Lookup(name)) {
      // Goes to out, which is not scanned again: a template inside a variable's value stays as
      // text.
      out += *value;
    } else {
      failure = errors::Wrap(ErrMissingEnvVar, fmt::format("{} not found", name));
    }
  }
  if (failure) return Fail(failure);
  // Counts templates, not characters: one that resolved to an empty text still makes the result
  // secret.
  if (templates > 0) return SecureString(std::move(out), true);
  return SecureString(std::string(text), false);
}

Error DescendArgs(lua::util::Value& value, const EnvGetter& getter) {
  if (auto* list = value.get_if<lua::util::List>()) {
    for (auto& item : *list) {
      if (Error err = DescendArgs(item, getter)) return err;
    }
  } else if (auto* map = value.get_if<lua::util::Map>()) {
    for (auto& [key, item] : *map) {
      // Map keys are left alone. Elements resolved before a failure keep their new values.
      if (Error err = DescendArgs(item, getter)) return err;
    }
  } else if (auto* text = value.get_if<std::string>()) {
    auto resolved = NewSecureString(*text, getter);
    if (!resolved) return resolved.error();
    *text = resolved->val();
  }
  return {};
}

}  // namespace vexmor::actions
