/*
 * Decodes secrets and comma-separated lists, registers the logging defaults and makes short
 * fingerprints of secrets. Both decoders build on the settings library's own DecodeValue and add
 * only the wrapping or the splitting.
 */
#include "pkg/config/config.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace vexmor::config {

Error DecodeValue(const settings::Value& v, SecureString& out) {
  std::string s;
  if (Error err = settings::DecodeValue(v, s)) return err;
  // Assigned only after decoding succeeded, so a failure leaves the earlier secret in place.
  out = SecureString(std::move(s));
  return {};
}

Error DecodeValue(const settings::Value& v, Strings& out) {
  if (v.kind == settings::Value::Kind::kScalar) {
    Strings result;
    size_t start = 0;
    // Pieces are neither trimmed nor dropped: "a,,b" gives "a", "" and "b", and an empty text
    // gives one empty piece.
    for (;;) {
      size_t comma = v.text.find(',', start);
      result.values.push_back(v.text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    out = std::move(result);
    return {};
  }
  return settings::DecodeValue(v, out.values);
}

void SetLoggingDefaults(settings::Loader& loader) {
  loader.SetDefault("logging.format", settings::Value::Text("text"));
  loader.SetDefault("logging.level", settings::Value::Text("INFO"));
  loader.SetDefault("logging.output", settings::Value::List({settings::Value::Text("-")}));
  loader.SetDefault("logging.file_max_size_mb", settings::Value::Plain("102400"));
  loader.SetDefault("logging.files_keep", settings::Value::Plain("100"));
  loader.SetDefault("logging.audit_log_level", settings::Value::Text("DEBUG"));
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "<empty>";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  // Four bytes at two digits each; the zero padding keeps the length fixed, so a byte of 10 prints
  // as "0a".
  return fmt::format("sha256:{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace vexmor::config
