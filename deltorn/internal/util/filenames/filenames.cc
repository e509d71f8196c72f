/*
 * Builds log file names from versions and reads versions back out of names. Versions are padded to
 * 20 digits, more than an int64_t needs, so for non-negative versions name order equals version
 * order. The matchers scan the base name by hand through DigitsThen. The version readers do not
 * validate and turn unreadable text into 0, so a caller has to ask the matchers first, as
 * GetFileVersion does.
 */
#include "deltorn/internal/util/filenames/filenames.h"

#include <fmt/format.h>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/util.h"

namespace deltorn::internal::util::filenames {

namespace {

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits at s[i].
size_t Digits(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && IsDigit(s[i + n])) ++n;
  return n;
}

// The index must not exceed s.size(), or substr throws; an index equal to it just compares an
// empty piece.
bool At(std::string_view s, size_t i, std::string_view what) { return s.substr(i, what.size()) == what; }

// Whether s[i..] reads (\.\d+\.\d+)?\.parquet.
bool CheckpointTail(std::string_view s, size_t i) {
  if (At(s, i, ".parquet")) return true;
  if (!At(s, i, ".")) return false;
  const size_t a = Digits(s, i + 1);
  // Each index used here follows characters already matched, which keeps At within its bound.
  if (a == 0 || !At(s, i + 1 + a, ".")) return false;
  const size_t b = Digits(s, i + 2 + a);
  // For ".0000000002.0000000003.parquet" both runs are 10 long, so the ending is looked for at i +
  // 22.
  return b > 0 && At(s, i + 2 + a + b, ".parquet");
}

// Whether some occurrence of literal in s is preceded by a digit and followed by what tail accepts.
template <typename Tail>
bool DigitsThen(std::string_view s, std::string_view literal, Tail tail) {
  // Starting at 1 guarantees a character before the match. Later occurrences are tried as well: in
  // "a.json1.json" the first follows a letter and the second a digit, so the name matches.
  for (size_t i = s.find(literal, 1); i != std::string_view::npos; i = s.find(literal, i + 1)) {
    if (IsDigit(s[i - 1]) && tail(i + literal.size())) return true;
  }
  return false;
}

}  // namespace

std::string DeltaFile(std::string_view prefix, int64_t version) {
  return fmt::format("{}{:020d}.json", prefix, version);
}

std::string CheckpointFileSingular(std::string_view prefix, int64_t version) {
  return fmt::format("{}{:020d}.checkpoint.parquet", prefix, version);
}

vexmor::Result<std::vector<std::string>> CheckpointFileWithParts(std::string_view prefix, int64_t version,
                                                                 int64_t parts) {
  // Checked before the reserve below, so neither a negative nor a huge count reaches the
  // allocation.
  if (parts < 1 || parts > kMaxCheckpointParts) {
    return vexmor::Fail(err::Wrap(err::ErrIllegalArgument, fmt::format("invalid checkpoint part count {}", parts)));
  }
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(parts));
  for (int64_t p = 1; p <= parts; ++p) {
    names.push_back(fmt::format("{}{:020d}.checkpoint.{:010d}.{:010d}.parquet", prefix, version, p, parts));
  }
  return names;
}

bool IsCheckpointFile(std::string_view path) {
  const std::string_view base = BaseName(path);
  return DigitsThen(base, ".checkpoint", [&](size_t i) { return CheckpointTail(base, i); });
}

bool IsDeltaFile(std::string_view path) {
  return DigitsThen(BaseName(path), ".json", [](size_t) { return true; });
}

int64_t CheckpointVersion(std::string_view path) {
  const std::string_view base = BaseName(path);
  return util::ParseInt64(base.substr(0, base.find('.'))).value_or(0);
}

int64_t DeltaVersion(std::string_view path) {
  std::string_view base = BaseName(path);
  if (base.ends_with(".json")) base.remove_suffix(5);
  return util::ParseInt64(base).value_or(0);
}

vexmor::Result<int64_t> GetFileVersion(std::string_view path) {
  // A name can match both patterns, such as "1.checkpoint.parquet 2.json"; the checkpoint reading
  // wins and gives 1.
  if (IsCheckpointFile(path)) return CheckpointVersion(path);
  if (IsDeltaFile(path)) return DeltaVersion(path);
  return vexmor::Fail(err::Wrap(err::ErrUnexpectedFileType, path));
}

std::optional<int64_t> NumCheckpointParts(std::string_view path) {
  const std::string_view base = BaseName(path);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = base.find('.', start);
    parts.push_back(base.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "10.checkpoint.2.3.parquet" splits into five pieces with the count at index 3, while a
  // single-file checkpoint gives only three.
  if (parts.size() != 5) return std::nullopt;
  return util::ParseInt64(parts[3]).value_or(0);
}

}  // namespace deltorn::internal::util::filenames
