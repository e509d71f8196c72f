#pragma once
// Lexical path handling, as Go's path package does it: every containment check of the storage
// adapters and the tiered cache compares cleaned path text.

#include <string>
#include <string_view>
#include <vector>

namespace vexmor::fspath {

// The shortest equivalent path by lexical processing: repeated "/" collapsed, "." elements
// dropped, ".." elements removed with the element before them ("/.." stays "/"). "" becomes ".".
std::string CleanPath(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(const std::vector<std::string_view>& elems);

// Whether p is dir itself or lies below it, comparing whole path elements: "/data/a" holds
// "/data/a/x" but not "/data/ab". A trailing "/" of dir is ignored; "/" holds every absolute path.
bool WithinDir(std::string_view p, std::string_view dir);

// The parent directory of a cleaned path.
std::string DirName(std::string_view p);

}  // namespace vexmor::fspath
