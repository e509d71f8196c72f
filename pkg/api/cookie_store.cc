/*
 * Reads login sessions out of signed cookies. Get finds the cookie in the request, opens it with
 * the shared secret, decodes the gob stream inside and turns the result into JSON values tagged
 * with their type names; a failure after the cookie is found comes back as ErrInvalidSessionCookie
 * with its cause. Encode goes the other way, from gob values to a sealed cookie. Both work in
 * whole Unix seconds and need the same secret, cookie name and registered types to understand each
 * other.
 */
#include "pkg/api/cookie_store.h"

#include <sodium.h>
#include <strings.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/gob/secure_cookie.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace vexmor::api {

namespace {

// At most what a cookie of kMaxSessionCookieBytes holds once decoded; nesting well beyond claims.
constexpr gob::Limits kSessionLimits{.max_bytes = kMaxSessionCookieBytes, .max_depth = 32, .max_types = 64};

// Rounds down also before 1970, where a plain cast would round towards zero: 1.9 s gives 1 and
// -0.5 s gives -1.
int64_t UnixSeconds(clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Walks the value recursively, and the first part that cannot be converted fails the whole. Type
// names of nested values are dropped; SessionValuesOf keeps only the outermost one. Depth is not
// limited here: Get relies on the max_depth it decodes with.
Result<nlohmann::json> JSONOf(const gob::Value& v) {
  struct Visit {
    Result<nlohmann::json> operator()(std::monostate) const { return nlohmann::json(nullptr); }
    Result<nlohmann::json> operator()(bool b) const { return nlohmann::json(b); }
    Result<nlohmann::json> operator()(int64_t i) const { return nlohmann::json(i); }
    Result<nlohmann::json> operator()(uint64_t u) const { return nlohmann::json(u); }
    Result<nlohmann::json> operator()(double f) const { return nlohmann::json(f); }
    Result<nlohmann::json> operator()(const std::string& s) const {
      if (!text::ValidUTF8(s)) return Fail(errors::New("text that is not UTF-8"));
      return nlohmann::json(s);
    }
    Result<nlohmann::json> operator()(const gob::Bytes& b) const { return nlohmann::json(text::Base64Encode(b.data)); }
    Result<nlohmann::json> operator()(const gob::List& list) const {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : list) {
        auto j = JSONOf(e);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    Result<nlohmann::json> operator()(const gob::Map& map) const {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, e] : map) {
        const auto* key = std::get_if<std::string>(&k.data);
        // Stricter than SessionValuesOf, which skips such a key at the top level: inside a value,
        // leaving out an entry would silently change a claim.
        if (key == nullptr) return Fail(errors::New("a map key that is not text"));
        if (!text::ValidUTF8(*key)) return Fail(errors::New("text that is not UTF-8"));
        auto j = JSONOf(e);
        if (!j) return j;
        out[*key] = std::move(*j);  // a repeated key: the last one counts, as when Go fills a map
      }
      return out;
    }
  };
  return std::visit(Visit{}, v.data);
}

// Keeps both errors as causes, so errors::Is finds ErrInvalidSessionCookie while the text still
// tells the reason.
Error Refused(const Error& cause) {
  return errors::WithCauses(fmt::format("{}: {}", ErrInvalidSessionCookie.Message(), cause.Message()),
                            {ErrInvalidSessionCookie, cause});
}

}  // namespace

// The registry is held by reference and must outlive the store. Types registered after
// construction are seen too.
SecureCookieStore::SecureCookieStore(std::string_view shared_secret, std::shared_ptr<clock::Clock> clock,
                                     const gob::Registry& registry)
    : secret_(shared_secret), clock_(std::move(clock)), registry_(registry) {}

SecureCookieStore::~SecureCookieStore() {
  // sodium_memzero is used because a plain memset before destruction may be optimized away.
  if (!secret_.empty()) sodium_memzero(secret_.data(), secret_.size());
}

Result<std::string> SecureCookieStore::Encode(std::string_view name, const gob::Value& values,
                                              clock::TimePoint issued) const {
  auto stream = gob::Encode(values, SessionValuesType(), registry_);
  if (!stream) return Fail(stream.error());
  return gob::SealSecureCookie(secret_, name, *stream, UnixSeconds(issued));
}

Result<auth::CookieSessionValues> SecureCookieStore::Get(const httputil::Request& r, std::string_view name) {
  const auto cookie = RequestCookie(r, name);
  // Only a missing cookie gives an empty session. One that is present with an empty value goes on
  // and is refused.
  if (!cookie) return auth::CookieSessionValues{};
  auto stream =
      gob::OpenSecureCookie(secret_, name, *cookie, UnixSeconds(clock_->Now()), {.max_length = kMaxSessionCookieBytes});
  if (!stream) return Fail(Refused(stream.error()));
  // Decoding comes after opening, so the gob decoder only gets bytes whose signature matched.
  auto values = gob::Decode(*stream, *SessionValuesType(), registry_, kSessionLimits);
  if (!values) return Fail(Refused(values.error()));
  auto session = SessionValuesOf(*values);
  if (!session) return Fail(Refused(session.error()));
  return session;
}

std::shared_ptr<SecureCookieStore> NewCookieStore(std::string_view shared_secret, std::shared_ptr<clock::Clock> clock) {
  // A negative result means libsodium cannot be used; 1 only says it was already set up. Callers
  // must expect null, which the auth middleware treats as no cookie credentials.
  if (sodium_init() < 0) return nullptr;
  return std::make_shared<SecureCookieStore>(shared_secret, std::move(clock), gob::DefaultRegistry());
}

const gob::TypePtr& SessionValuesType() {
  static const gob::TypePtr type = gob::MapOf(gob::InterfaceType(), gob::InterfaceType());
  return type;
}

Result<auth::CookieSessionValues> SessionValuesOf(const gob::Value& values) {
  const auto* map = std::get_if<gob::Map>(&values.data);
  if (map == nullptr) return Fail(errors::New("session values that are no map"));
  auth::CookieSessionValues out;
  for (const auto& [k, v] : *map) {
    const auto* key = std::get_if<std::string>(&k.data);
    if (key == nullptr) continue;
    auto json = JSONOf(v);
    if (!json) return Fail(errors::Wrapf(json.error(), "session value {:?}", *key));
    // When a key occurs twice the later value wins, as in nested maps.
    out.insert_or_assign(*key, auth::SessionValue{v.type, std::move(*json)});
  }
  return out;
}

std::optional<std::string> RequestCookie(const httputil::Request& r, std::string_view name) {
  for (const auto& [header, value] : r.headers) {
    if (header.size() != 6 || strncasecmp(header.c_str(), "Cookie", 6) != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      // The npos case needs its own branch: npos + 1 wraps to 0, so rest would never shrink and
      // the loop would not end.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      const size_t eq = pair.find('=');
      // Only the first "=" divides name from value, so base64 padding survives: "s=ab==" gives
      // "ab==". Cookie names are compared with case, unlike the header name.
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view v = pair.substr(eq + 1);
      // The length test keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace vexmor::api
