#pragma once
// Where AWS credentials come from, and the cache that keeps temporary ones until shortly before
// they expire. A provider is asked for credentials each time a request is signed; only the cache in
// front of it decides when to go back to the source. Credentials never reach an error text or a log
// line: errors name the source, the file, the profile or the endpoint.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/aws/sigv4.h"
#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::aws {

// Credentials as a request is signed with them. Temporary ones can expire; Expires is then the
// moment from which they should no longer be used (the cache moves it earlier by its window).
struct ExpiringCredentials {
  Credentials Keys;
  bool CanExpire = false;
  Time Expires{};
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<ExpiringCredentials> Retrieve(const Context& ctx) = 0;
};
using ProviderPtr = std::shared_ptr<CredentialsProvider>;

// Long-term keys that never expire.
ProviderPtr StaticProvider(Credentials keys);
// A provider that always fails with err: the chain found no source.
ProviderPtr FailingProvider(Error err);

struct CacheOptions {
  // Credentials that can expire are renewed this long before the source's expiry,
  std::chrono::nanoseconds ExpiryWindow{0};
  // plus a random share of the window up to this fraction (0..1).
  double ExpiryWindowJitterFraction = 0;
  std::shared_ptr<clock::Clock> Clock;  // null: the real clock
};

// Asks inner again only when it holds nothing yet or its credentials have expired; one thread asks
// while the others wait for its answer. A failure of the source (not one of the caller's context)
// is remembered: until a back-off of 5 s, doubling with each further failure up to a minute, has
// passed, callers get that failure at once and the source is not asked.
ProviderPtr NewCredentialsCache(ProviderPtr inner, CacheOptions options);

// The profiles of an AWS shared file: profile name to its settings, names as written. In the
// shared config file sections read "[default]" or "[profile NAME]"; in the credentials file
// "[NAME]". Lines start with "#" or ";" for comments; keys and values are trimmed.
using Profiles = std::map<std::string, std::map<std::string, std::string>>;
Result<Profiles> ReadProfiles(const std::string& path, bool config_file);

// The keys of [profile] in the shared credentials file at path. Fails when the file cannot be read
// or has no such section.
Result<Credentials> ReadSharedCredentials(const std::string& path, const std::string& profile);

}  // namespace vexmor::aws
