#pragma once
// The identity encoding: values written into a hash in a form that keeps different values apart
// (each carries a type tag and, for strings, its length), so that the digest identifies them.
// Document ids of the Cosmos DB store and the identities of versioning records are digests of it;
// stored data depends on every byte, so the encoding never changes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexmor::ident {

// A running cryptographic hash.
class Hash {
 public:
  virtual ~Hash() = default;
  virtual void Write(std::string_view bytes) = 0;
  // The digest of everything written so far; the hash is not reset.
  virtual std::string Sum() const = 0;
};

std::unique_ptr<Hash> NewSHA256();

// The byte 2, the byte 8, then v as 8 bytes big-endian.
void MarshalInt64(Hash& h, int64_t v);
// The byte 0, then the length as MarshalInt64 writes it, then the bytes.
void MarshalBytes(Hash& h, std::string_view bytes);

// Writes identity encodings into the one hash it holds; Identity is that hash's digest.
class AddressWriter {
 public:
  explicit AddressWriter(std::unique_ptr<Hash> hash) : hash_(std::move(hash)) {}
  void MarshalInt64(int64_t v) { ident::MarshalInt64(*hash_, v); }
  void MarshalBytes(std::string_view bytes) { ident::MarshalBytes(*hash_, bytes); }
  std::string Identity() const { return hash_->Sum(); }

 private:
  std::unique_ptr<Hash> hash_;
};

}  // namespace vexmor::ident
