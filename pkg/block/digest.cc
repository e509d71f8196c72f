/*
 * Computes MD5 and SHA-256 digests with OpenSSL's EVP interface and converts bytes to and from
 * hexadecimal. Hasher holds the running state; the one-shot helpers, the stream digest and the
 * hashing reader all feed it and take the hexadecimal sum. The hashing reader updates its digests
 * with each successful read, so they can be taken at any point. A context that cannot be set up or
 * finalised ends the process, while a failed Update is returned as an error.
 */
#include "pkg/block/digest.h"

#include <openssl/evp.h>

#include "pkg/block/errors.h"

namespace vexmor::block {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so this also holds when no context was allocated.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == HashAlgorithm::kMD5 ? EVP_md5() : EVP_sha256();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) {
    Panic("digest: cannot initialise");
  }
}

// Defaulted here because Impl is incomplete in the header and unique_ptr needs the full type to
// delete it. A moved-from Hasher has a null impl_, so it may only be destroyed or assigned to.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Error Hasher::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) {
    return errors::New("digest update failed");
  }
  return {};
}

std::string Hasher::Sum() const {
  // Finalising ends a context, so the digest is taken from a copy; Update and Sum can then still
  // be called on the original.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1 || EVP_DigestFinal_ex(copy, out, &len) != 1) {
    EVP_MD_CTX_free(copy);
    Panic("digest: cannot finalise");
  }
  EVP_MD_CTX_free(copy);
  // These are raw bytes, 16 for MD5 and 32 for SHA-256, and may include zeros, so the length is
  // passed explicitly.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hasher::HexSum() const { return HexEncode(Sum()); }

namespace {
std::string HexDigest(HashAlgorithm algorithm, std::string_view bytes) {
  Hasher h(algorithm);
  (void)h.Update(bytes);
  return h.HexSum();
}
}  // namespace

std::string Md5Hex(std::string_view bytes) { return HexDigest(HashAlgorithm::kMD5, bytes); }
std::string Sha256Hex(std::string_view bytes) { return HexDigest(HashAlgorithm::kSHA256, bytes); }

Result<std::string> HexDigestOf(Reader& r, HashAlgorithm algorithm) {
  Hasher h(algorithm);
  auto read = CopyTo(r, [&h](std::string_view bytes) { return h.Update(bytes); });
  // A stream that fails midway yields its error, never the digest of the part already read.
  if (!read) return Fail(read.error());
  return h.HexSum();
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be negative and would give a bad table index after the shift. As unsigned,
    // 0xaf splits into 10 and 15 and becomes "af".
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// An empty optional means success; a value is the error message.
std::optional<std::string> HexDecode(std::string_view text, std::string& decoded) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalid = [&](size_t at) {
    return fmt::format("invalid hexadecimal byte {:#04x} at offset {}", static_cast<unsigned char>(text[at]), at);
  };
  decoded.clear();
  size_t i = 0;
  // Comparing i + 1 with the size, rather than i with size - 1, avoids unsigned wrap-around on
  // empty text.
  for (; i + 1 < text.size(); i += 2) {
    int hi = value(text[i]);
    if (hi < 0) return invalid(i);
    int lo = value(text[i + 1]);
    if (lo < 0) return invalid(i + 1);
    decoded.push_back(static_cast<char>(hi * 16 + lo));
  }
  // One character is left over. A bad digit is reported ahead of the odd length: "abg" names
  // offset 2, while "abc" gives the length message; both leave the byte 0xab decoded.
  if (i < text.size()) {
    if (value(text[i]) < 0) return invalid(i);
    return std::string("odd length hexadecimal text");
  }
  return std::nullopt;
}

Result<size_t> HashingReader::Read(std::span<char> buf) {
  auto n = wrapped_.Read(buf);
  // A failed read changes neither the count nor the digests.
  if (!n) return n;
  CopiedSize += static_cast<int64_t>(*n);
  std::string_view bytes(buf.data(), *n);
  if (Md5) {
    if (Error err = Md5->Update(bytes)) return Fail(err);
  }
  if (Sha256) {
    if (Error err = Sha256->Update(bytes)) return Fail(err);
  }
  return n;
}

std::unique_ptr<HashingReader> NewHashingReader(Reader& wrapped, const std::vector<HashType>& types) {
  // The constructor is private and open only to this friend function, so make_unique could not
  // call it.
  std::unique_ptr<HashingReader> r(new HashingReader(wrapped));
  for (HashType t : types) {
    switch (t) {
      case HashTypeMD5:
        if (!r->Md5) r->Md5.emplace(HashAlgorithm::kMD5);
        break;
      case HashTypeSHA256:
        if (!r->Sha256) r->Sha256.emplace(HashAlgorithm::kSHA256);
        break;
      default: Panic(fmt::format("wrong hash type number {}", t));
    }
  }
  return r;
}

}  // namespace vexmor::block
