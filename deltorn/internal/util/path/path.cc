/*
 * Checks relative paths and joins them to a directory. The check runs on the path as written and
 * again on its percent-decoded form, but the join uses the written form, so escapes reach the
 * caller unchanged.
 */
#include "deltorn/internal/util/path/path.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace deltorn::internal::util::path {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a malformed escape is kept as written.
std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the "%", so the one ending "100%" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own increment this steps over all three characters of the
        // escape.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Only whole segments equal to "." or ".." are refused, so a name like "a..b" passes.
bool Unsafe(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return true;
  for (size_t start = 0;;) {
    const size_t slash = p.find('/', start);
    const std::string_view seg = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

vexmor::Error CheckRelative(std::string_view rel) {
  if (Unsafe(rel) || Unsafe(Decode(rel))) {
    return vexmor::errors::Wrapf(ErrUnsafePath, "path {} leaves its directory", vexmor::text::Quote(rel));
  }
  return {};
}

vexmor::Result<std::string> JoinConfined(std::string_view dir, std::string_view rel) {
  if (auto e = CheckRelative(rel)) return vexmor::Fail(std::move(e));
  // Without this case an empty dir would put "/" in front and turn rel into an absolute path.
  if (dir.empty()) return std::string(rel);
  return fmt::format("{}{}{}", dir, dir.ends_with('/') ? "" : "/", rel);
}

}  // namespace deltorn::internal::util::path
