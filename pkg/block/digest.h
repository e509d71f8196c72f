#pragma once
// Digests for ETags: MD5 and SHA-256, written as lower-case hexadecimal, and a reader that hashes
// what passes through it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/block/reader.h"

namespace vexmor::block {

enum class HashAlgorithm { kMD5, kSHA256 };

// Incremental digest state. Move-only: it owns the digest context.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  Error Update(std::string_view bytes);
  // The digest of everything written so far; the state stays usable.
  std::string Sum() const;
  std::string HexSum() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Md5Hex(std::string_view bytes);
// Reads r to its end and returns the hexadecimal digest of what it read.
Result<std::string> HexDigestOf(Reader& r, HashAlgorithm algorithm);
std::string Sha256Hex(std::string_view bytes);
std::string HexEncode(std::string_view bytes);

// Decodes hexadecimal text (either case). Stops at the first fault; `decoded` then holds the bytes
// before it and the result is the decoder's message.
std::optional<std::string> HexDecode(std::string_view text, std::string& decoded);

using HashType = int;
inline constexpr HashType HashTypeMD5 = 0;
inline constexpr HashType HashTypeSHA256 = 1;

// Reads through to a wrapped stream (which it does not own and which must outlive it), feeding
// the bytes to the requested digests. Not safe for concurrent use.
class HashingReader final : public Reader {
 public:
  std::optional<Hasher> Md5;     // present when requested
  std::optional<Hasher> Sha256;  // present when requested
  int64_t CopiedSize = 0;        // bytes read so far

  Result<size_t> Read(std::span<char> buf) override;

 private:
  explicit HashingReader(Reader& wrapped) : wrapped_(wrapped) {}
  Reader& wrapped_;
  friend std::unique_ptr<HashingReader> NewHashingReader(Reader&, const std::vector<HashType>&);
};

// Each listed type gets one digest however often it is listed. A number that is not a hash type
// is a programming error and ends the process.
std::unique_ptr<HashingReader> NewHashingReader(Reader& wrapped, const std::vector<HashType>& types);

}  // namespace vexmor::block
