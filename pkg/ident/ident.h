#pragma once
// An unambiguous byte stream of typed values, written into a hash so that a record's digest (its
// identity) changes with any field and no two sequences of fields give the same bytes: every value
// starts with a one-byte type tag, variable-length values carry their length, integers are
// big-endian.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/block/digest.h"

namespace vexmor::ident {

class Identifiable {
 public:
  virtual ~Identifiable() = default;
  virtual std::string Identity() const = 0;
};

// Each piece is a separate write into h.
void MarshalBytes(block::Hasher& h, std::string_view bytes);
void MarshalString(block::Hasher& h, std::string_view s);
void MarshalInt64(block::Hasher& h, int64_t v);
void MarshalStringSlice(block::Hasher& h, const std::vector<std::string>& v);
// Entries in ascending byte order of their keys, whatever order they were added in.
void MarshalStringMap(block::Hasher& h, const std::map<std::string, std::string>& m);
void MarshalIdentifiable(block::Hasher& h, const Identifiable& v);

// Writes values into a hash, chaining calls; a new writer hashes with SHA-256.
class AddressWriter {
 public:
  AddressWriter() : hash_(block::HashAlgorithm::kSHA256) {}
  explicit AddressWriter(block::Hasher hash) : hash_(std::move(hash)) {}

  AddressWriter& MarshalBytes(std::string_view bytes);
  AddressWriter& MarshalString(std::string_view s);
  // Writes nothing at all for an empty string.
  AddressWriter& MarshalStringOpt(std::string_view s);
  AddressWriter& MarshalInt64(int64_t v);
  AddressWriter& MarshalStringSlice(const std::vector<std::string>& v);
  AddressWriter& MarshalStringMap(const std::map<std::string, std::string>& m);
  AddressWriter& MarshalIdentifiable(const Identifiable& v);

  // The digest of everything written so far; writing may go on.
  std::string Identity() const { return hash_.Sum(); }
  block::Hasher& Hash() { return hash_; }

 private:
  block::Hasher hash_;
};

}  // namespace vexmor::ident
