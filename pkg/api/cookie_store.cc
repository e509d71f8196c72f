#include "pkg/api/cookie_store.h"

#include <sodium.h>
#include <strings.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/ids/ids.h"

namespace vexmor::api {

namespace {

// The box key: HMAC-SHA-256 of a fixed label under the shared secret, so the secret itself keys
// nothing but what it was made for.
std::string DeriveKey(std::string_view secret) {
  if (secret.empty()) return {};
  constexpr std::string_view kLabel = "vexmor login cookie sessions v1";
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size());
  crypto_auth_hmacsha256_final(&state, out);
  sodium_memzero(&state, sizeof state);
  std::string key(reinterpret_cast<const char*>(out), sizeof out);
  sodium_memzero(out, sizeof out);
  return key;
}

constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

int64_t Seconds(clock::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

SealedCookieStore::SealedCookieStore(std::string_view shared_secret, std::shared_ptr<clock::Clock> clock)
    : key_(DeriveKey(shared_secret)), clock_(std::move(clock)) {}

SealedCookieStore::~SealedCookieStore() {
  if (!key_.empty()) sodium_memzero(key_.data(), key_.size());
}

Result<std::string> SealedCookieStore::Encode(std::string_view name, const auth::CookieSessionValues& values,
                                              clock::TimePoint expires) const {
  if (key_.empty()) return Fail(errors::Wrap(ErrInvalidSessionCookie, "no shared secret"));
  nlohmann::json payload = {{"n", name}, {"e", Seconds(expires)}, {"v", nlohmann::json::object()}};
  for (const auto& [k, v] : values) payload["v"][k] = v;
  const std::string plain = payload.dump();
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  if (Error err = ids::SecureRandom(bytes, crypto_secretbox_NONCEBYTES)) return Fail(err);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), bytes, reinterpret_cast<const unsigned char*>(key_.data()));
  std::string text(sodium_base64_encoded_len(sealed.size(), kBase64), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, sealed.size(), kBase64);
  text.resize(std::strlen(text.c_str()));
  return text;
}

Result<auth::CookieSessionValues> SealedCookieStore::Get(const httputil::Request& r, std::string_view name) {
  const auto cookie = RequestCookie(r, name);
  if (!cookie) return auth::CookieSessionValues{};
  if (key_.empty() || cookie->size() > kMaxSessionCookieBytes) return Fail(ErrInvalidSessionCookie);
  std::string sealed(cookie->size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), cookie->data(), cookie->size(),
                        nullptr, &len, nullptr, kBase64) != 0 ||
      len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Fail(ErrInvalidSessionCookie);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + crypto_secretbox_NONCEBYTES,
                                 len - crypto_secretbox_NONCEBYTES, bytes,
                                 reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
    return Fail(ErrInvalidSessionCookie);
  }
  const nlohmann::json payload = nlohmann::json::parse(plain, nullptr, false);
  if (!payload.is_object()) return Fail(ErrInvalidSessionCookie);
  const auto n = payload.find("n");
  const auto e = payload.find("e");
  const auto v = payload.find("v");
  if (n == payload.end() || !n->is_string() || *n != name) return Fail(ErrInvalidSessionCookie);
  if (e == payload.end() || !e->is_number_integer() || e->get<int64_t>() < Seconds(clock_->Now())) {
    return Fail(ErrInvalidSessionCookie);
  }
  if (v == payload.end() || !v->is_object()) return Fail(ErrInvalidSessionCookie);
  auth::CookieSessionValues values;
  for (const auto& [k, value] : v->items()) values.emplace(k, value);
  return values;
}

std::shared_ptr<SealedCookieStore> NewCookieStore(std::string_view shared_secret, std::shared_ptr<clock::Clock> clock) {
  if (sodium_init() < 0) return nullptr;
  return std::make_shared<SealedCookieStore>(shared_secret, std::move(clock));
}

std::optional<std::string> RequestCookie(const httputil::Request& r, std::string_view name) {
  for (const auto& [header, value] : r.headers) {
    if (header.size() != 6 || strncasecmp(header.c_str(), "Cookie", 6) != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view v = pair.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace vexmor::api
