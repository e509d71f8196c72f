/*
 * Cleans, joins and compares slash-separated paths as text, without touching a file system.
 * CleanPath does the full normalisation; JoinPath calls it only when IsPlainRelative cannot show
 * that plain concatenation gives the same text. WithinDir and DirName do no cleaning themselves,
 * so their arguments should be cleaned first.
 */
#include "platform/fspath/fspath.h"

#include <vector>

namespace vexmor::fspath {

// Keeps the surviving elements on a stack that ".." pops. For "a/../../x", "a" is pushed and
// popped, the second ".." is kept because nothing is left to pop, and the result is "../x".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already on the stack stands for an unknown parent and cannot be cancelled. In a
      // rooted path a surplus ".." is dropped, since "/" has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A relative path whose elements all cancel, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

bool IsPlainRelative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  // One pass: each element starts after a "/" (or at 0) and must not be "", "." or "..".
  size_t start = 0;
  // The loop runs one step past the end so that the last element, which no "/" follows, is checked
  // too.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const size_t len = i - start;
    if (len == 0 || (p[start] == '.' && (len == 1 || (len == 2 && p[start + 1] == '.')))) return false;
    start = i + 1;
  }
  return true;
}

std::string JoinPath(std::span<const std::string_view> elems) {
  // Most joins put plain relative elements below a directory that is already clean: concatenation
  // is then the whole work.
  size_t first = 0;
  while (first < elems.size() && elems[first].empty()) ++first;
  const auto clean_start = [](std::string_view e) {
    return e == "/" || IsPlainRelative(e.starts_with('/') ? e.substr(1) : e);
  };
  if (first < elems.size() && clean_start(elems[first])) {
    bool plain = true;
    size_t size = elems[first].size();
    for (size_t k = first + 1; k < elems.size() && plain; ++k) {
      plain = elems[k].empty() || IsPlainRelative(elems[k]);
      size += elems[k].size() + 1;
    }
    if (plain) {
      std::string joined;
      joined.reserve(size);
      joined.append(elems[first]);
      for (size_t k = first + 1; k < elems.size(); ++k) {
        if (elems[k].empty()) continue;
        // After a first element of "/", another separator would give "//a".
        if (joined != "/") joined += '/';
        joined.append(elems[k]);
      }
      return joined;
    }
  }
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(e);
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

bool WithinDir(std::string_view p, std::string_view dir) {
  if (dir.empty()) return false;
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  // The general test below would look for a second "/" after the root and so reject "/data".
  if (dir == "/") return p.starts_with('/');
  // The length is compared first, so the index stays in range; the "/" after the prefix is what
  // keeps "/data/ab" out of "/data/a".
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

std::string DirName(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

}  // namespace vexmor::fspath
