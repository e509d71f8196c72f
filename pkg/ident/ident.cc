/*
 * Feeds tagged, fixed-width values into an OpenSSL SHA-256 context. MarshalBytes sends its length
 * through MarshalInt64, so both share one integer layout. Sum can be read midway and writing can
 * go on.
 */
#include "pkg/ident/ident.h"

#include <openssl/evp.h>

namespace vexmor::ident {

namespace {

class SHA256Hash final : public Hash {
 public:
  SHA256Hash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~SHA256Hash() override { EVP_MD_CTX_free(ctx_); }
  SHA256Hash(const SHA256Hash&) = delete;
  SHA256Hash& operator=(const SHA256Hash&) = delete;

  void Write(std::string_view bytes) override { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string Sum() const override {
    // Finalizing ends a context, so a copy is finalized and ctx_ stays open for later writes.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy, digest, &len);
    EVP_MD_CTX_free(copy);
    return std::string(reinterpret_cast<const char*>(digest), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<Hash> NewSHA256() { return std::make_unique<SHA256Hash>(); }

void MarshalInt64(Hash& h, int64_t v) {
  char buf[10] = {2, 8};
  const auto u = static_cast<uint64_t>(v);
  // Highest byte first: 258 ends in 1, 2.
  for (int i = 0; i < 8; ++i) buf[2 + i] = static_cast<char>(u >> (56 - 8 * i));
  h.Write(std::string_view(buf, sizeof buf));
}

void MarshalBytes(Hash& h, std::string_view bytes) {
  // The explicit length keeps the zero byte, which a C string would drop.
  h.Write(std::string_view("\0", 1));
  MarshalInt64(h, static_cast<int64_t>(bytes.size()));
  h.Write(bytes);
}

}  // namespace vexmor::ident
