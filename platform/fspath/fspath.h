#pragma once
// Lexical path handling, as Go's path package does it: every containment check of the storage
// adapters and the tiered cache compares cleaned path text.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vexmor::fspath {

// The shortest equivalent path by lexical processing: repeated "/" collapsed, "." elements
// dropped, ".." elements removed with the element before them ("/.." stays "/"). "" becomes ".".
std::string CleanPath(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::span<const std::string_view> elems);
inline std::string JoinPath(std::initializer_list<std::string_view> elems) {
  return JoinPath(std::span<const std::string_view>(elems.begin(), elems.size()));
}

// Whether p is a relative path that cleaning leaves as it is and that names something below the
// directory it is joined to: non-empty elements only, none of them "." or "..", no leading or
// trailing "/". Joined to a cleaned directory other than ".", such a path gives the directory, "/"
// (unless the directory is "/") and the path, and lies within the directory.
bool IsPlainRelative(std::string_view p);

// Whether p is dir itself or lies below it, comparing whole path elements: "/data/a" holds
// "/data/a/x" but not "/data/ab". A trailing "/" of dir is ignored; "/" holds every absolute path.
bool WithinDir(std::string_view p, std::string_view dir);

// The parent directory of a cleaned path.
std::string DirName(std::string_view p);

}  // namespace vexmor::fspath
