// Arbitrary bytes as a cookie value, as a signed cookie's payload and as a gob stream of session
// values: each is refused with an error or decoded, never a crash or an unbounded allocation. A
// stream that decodes re-encodes to one that decodes to the same bytes again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/gob/gob.h"
#include "platform/gob/secure_cookie.h"

namespace {

using namespace vexmor;

const gob::Registry& SessionRegistry() {
  static const gob::Registry* registry = [] {
    auto* r = new gob::Registry();
    const auto generic = gob::MapOf(gob::StringType(), gob::InterfaceType());
    (void)r->Register("github.com/quintaris/vexmor/pkg/auth/oidc/encoding.Claims",
                      gob::MapOf(gob::StringType(), gob::InterfaceType(), "Claims"));
    (void)r->Register("map[string]interface {}", generic);
    (void)r->Register("[]interface {}", gob::SliceOf(gob::InterfaceType()));
    return r;
  }();
  return *registry;
}

const gob::TypePtr& SessionValues() {
  static const gob::TypePtr type = gob::MapOf(gob::InterfaceType(), gob::InterfaceType());
  return type;
}

void DecodeAndRoundTrip(std::string_view stream) {
  auto value = gob::Decode(stream, *SessionValues(), SessionRegistry());
  if (!value) return;
  auto again = gob::Encode(*value, SessionValues(), SessionRegistry());
  if (!again) std::abort();
  auto second = gob::Decode(*again, *SessionValues(), SessionRegistry());
  if (!second) std::abort();
  auto third = gob::Encode(*second, SessionValues(), SessionRegistry());
  if (!third || *third != *again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "fuzz key";
  constexpr int64_t kNow = 1800000000;
  if (auto opened = gob::OpenSecureCookie(kKey, "oidc_auth_session", input, kNow)) DecodeAndRoundTrip(*opened);
  DecodeAndRoundTrip(input);
  if (auto sealed = gob::SealSecureCookie(kKey, "oidc_auth_session", input, kNow, {.max_length = 0})) {
    auto opened = gob::OpenSecureCookie(kKey, "oidc_auth_session", *sealed, kNow, {.max_length = 0});
    if (!opened || *opened != input) std::abort();
  }
  return 0;
}
