/*
 * Chooses one source of AWS credentials from the settings, the environment and the shared files,
 * and wraps it in a cache. LoadCredentials builds a short-lived Chain and calls Load, which tries
 * the sources in order and returns at the first that applies; a broken profile or an incomplete
 * web identity ends the search with an error instead of passing to the next source. ReadFiles has
 * to fill the profile map before FromProfile looks into it, and FromProfile calls itself to follow
 * source profiles. The helpers that build STS and metadata providers share the chain's options,
 * environment lookup and clock.
 */
#include "platform/aws/chain.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "platform/aws/providers.h"
#include "platform/aws/sts.h"
#include "platform/text/text.h"

namespace vexmor::aws {

// Maps getenv's null to an empty string, so to the chain an unset variable and an empty one are
// the same.
std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// The STS variable wins over the general one, and an empty value counts as unset.
std::string STSEndpointFromEnv(const EnvLookup& env) {
  const std::string sts = env("AWS_ENDPOINT_URL_STS");
  return !sts.empty() ? sts : env("AWS_ENDPOINT_URL");
}

namespace {

using Settings = std::map<std::string, std::string>;

// A missing key reads as empty, so callers treat "absent" and "set to nothing" alike.
std::string Get(const Settings& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

class Chain {
 public:
  Chain(const ChainOptions& options, EnvLookup env) : o_(options), env_(std::move(env)) {
    // Settled once, so that session names, STS clients and the inner cache of a role's source run
    // on the same clock.
    clock_ = o_.Clock ? o_.Clock : clock::Real();
  }

  Result<ProviderPtr> Load() {
    // The access key id alone decides. This comes before ReadFiles, so keys in the settings work
    // even when a named credentials file cannot be read.
    if (!o_.Static.AccessKeyID.empty()) return StaticProvider(o_.Static);
    const std::string named = !o_.Profile.empty() ? o_.Profile : env_("AWS_PROFILE");
    if (auto err = ReadFiles()) return Fail(err);
    // A profile asked for by name must yield credentials; the "default" profile below may yield
    // none, and the search goes on.
    if (!named.empty()) {
      auto p = FromProfile(named, {});
      if (!p) return Fail(p.error());
      if (*p) return *p;
      return Fail(errors::Errorf("shared config profile {} holds no credentials", named));
    }
    if (auto env = EnvKeys()) return StaticProvider(*env);
    if (const std::string file = env_("AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
      const std::string role = env_("AWS_ROLE_ARN");
      if (role.empty()) return Fail(errors::New("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not"));
      // The null signer leaves the STS call unsigned, as the identity token is what proves the
      // caller.
      return WebIdentityProvider(STS(nullptr), role, SessionName(env_("AWS_ROLE_SESSION_NAME")), file,
                                 Seconds(o_.WebIdentitySessionDuration));
    }
    // Looked up first because FromProfile fails on an unknown name, and having no default profile
    // is normal.
    if (profiles_.contains("default")) {
      auto p = FromProfile("default", {});
      if (!p) return Fail(p.error());
      if (*p) return *p;
    }
    return Remote();
  }

 private:
  // The two shared files, merged. Only a file named in the settings must exist.
  Error ReadFiles() {
    std::string config = env_("AWS_CONFIG_FILE");
    const std::string home = env_("HOME");
    if (config.empty() && !home.empty()) config = home + "/.aws/config";
    std::string creds = !o_.CredentialsFile.empty() ? o_.CredentialsFile : env_("AWS_SHARED_CREDENTIALS_FILE");
    // Has to be noted before the home directory's default fills the path in: an unreadable file is
    // an error when it was named, and is passed over when it is just the default.
    const bool creds_named = !creds.empty();
    if (creds.empty() && !home.empty()) creds = home + "/.aws/credentials";
    if (!config.empty()) {
      // A config file that cannot be read leaves the map empty and loading goes on; a profile
      // asked for by name then fails in FromProfile.
      if (auto p = ReadProfiles(config, true)) profiles_ = *std::move(p);
    }
    if (!creds.empty()) {
      auto p = ReadProfiles(creds, false);
      if (!p && creds_named) return p.error();
      if (p) {
        for (auto& [name, settings] : *p) {
          // Merged key by key: the credentials file replaces equal keys, while a role_arn found
          // just in the config file stays.
          for (auto& [k, v] : settings) profiles_[name][k] = v;
        }
      }
    }
    return {};
  }

  std::optional<Credentials> EnvKeys() const {
    const std::string id = env_("AWS_ACCESS_KEY_ID");
    const std::string secret = env_("AWS_SECRET_ACCESS_KEY");
    // Half a pair counts as none, so the chain moves on. The session token is optional.
    if (id.empty() || secret.empty()) return std::nullopt;
    return Credentials{id, secret, env_("AWS_SESSION_TOKEN")};
  }

  // The profile's credentials; null when it names none (then later sources apply).
  Result<ProviderPtr> FromProfile(const std::string& name, std::set<std::string> visited) {
    auto it = profiles_.find(name);
    if (it == profiles_.end()) return Fail(errors::Errorf("failed to get shared config profile, {}", name));
    // The set is passed by value, so it holds the profiles on the path to this one. Five may be
    // chained; the sixth call finds size 5 and fails. With a -> b -> a the third call fails, as
    // "a" is already in the set.
    if (visited.size() >= 5 || !visited.insert(name).second) {
      return Fail(errors::Errorf("shared config profile {}: source_profile chain loops or is too long", name));
    }
    const Settings& s = it->second;
    const std::string role = Get(s, "role_arn");
    const bool has_keys = !Get(s, "aws_access_key_id").empty() && !Get(s, "aws_secret_access_key").empty();
    const Credentials keys{Get(s, "aws_access_key_id"), Get(s, "aws_secret_access_key"), Get(s, "aws_session_token")};
    if (role.empty()) {
      if (has_keys) return StaticProvider(keys);
      // Without this check a profile with an unsupported source would look empty, and the chain
      // would quietly use a later source.
      if (!Get(s, "credential_process").empty() || !Get(s, "sso_session").empty() || !Get(s, "sso_start_url").empty()) {
        return Fail(errors::Errorf("shared config profile {}: only keys and role assumption are supported", name));
      }
      // A null provider in a successful result means "nothing here", which callers keep apart from
      // a failure.
      return ProviderPtr();
    }
    auto duration = ProfileDuration(name, s);
    if (!duration) return Fail(duration.error());
    const std::string session = SessionName(Get(s, "role_session_name"));
    if (const std::string token_file = Get(s, "web_identity_token_file"); !token_file.empty()) {
      // The profile's own duration wins over the settings' one.
      return WebIdentityProvider(STS(nullptr), role, session, token_file,
                                 *duration ? *duration : Seconds(o_.WebIdentitySessionDuration));
    }
    ProviderPtr source;
    if (const std::string source_profile = Get(s, "source_profile"); !source_profile.empty()) {
      // Handled before recursing, because the loop check would reject the repeated name. The
      // profile's own keys then sign the call for its own role.
      if (source_profile == name) {
        if (!has_keys)
          return Fail(errors::Errorf("shared config profile {}: source_profile names itself without keys", name));
        source = StaticProvider(keys);
      } else {
        // The source may itself assume a role, which chains roles together.
        auto p = FromProfile(source_profile, visited);
        if (!p) return Fail(p.error());
        if (!*p)
          return Fail(
              errors::Errorf("shared config profile {}: source profile {} holds no credentials", name, source_profile));
        source = *p;
      }
    } else if (const std::string cs = Get(s, "credential_source"); !cs.empty()) {
      if (cs == "Environment") {
        auto env = EnvKeys();
        if (!env)
          return Fail(
              errors::Errorf("shared config profile {}: credential_source Environment, but AWS_ACCESS_KEY_ID or "
                             "AWS_SECRET_ACCESS_KEY is not set",
                             name));
        source = StaticProvider(*env);
      } else if (cs == "Ec2InstanceMetadata") {
        source = InstanceMetadata();
      } else if (cs == "EcsContainer") {
        auto c = Container();
        if (!c)
          return Fail(errors::Errorf(
              "shared config profile {}: credential_source EcsContainer, but no container credentials endpoint is set",
              name));
        // Two layers: an empty optional means that no endpoint is set, a failed result inside it
        // that the endpoint is not allowed.
        if (!*c) return Fail(c->error());
        source = **c;
      } else {
        return Fail(errors::Errorf("shared config profile {}: unknown credential_source {}", name, cs));
      }
    } else {
      return Fail(errors::Errorf(
          "shared config profile {}: role_arn needs source_profile, credential_source or web_identity_token_file",
          name));
    }
    // The source gets a cache of its own, without an expiry window, so its keys can be reused when
    // the role is renewed.
    return AssumeRoleProvider(
        STS(NewCredentialsCache(source, {.ExpiryWindow = {}, .ExpiryWindowJitterFraction = 0, .Clock = clock_})), role,
        session, Get(s, "external_id"), *duration);
  }

  Result<std::optional<int32_t>> ProfileDuration(const std::string& name, const Settings& s) const {
    const std::string text = Get(s, "duration_seconds");
    if (text.empty()) return std::optional<int32_t>();
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number: "900s" stops at the "s", a value too large for 32 bits sets
    // ec, and "0" or "-5" fails the last test.
    if (ec != std::errc() || end != text.data() + text.size() || v <= 0) {
      return Fail(errors::Errorf("shared config profile {}: duration_seconds {} is not a positive number", name, text));
    }
    return std::optional<int32_t>(v);
  }

  // Drops fractions: 1500 ms gives 1, while 500 ms gives 0 and so no value, which leaves the
  // lifetime to the service. Long spans are capped to fit 32 bits.
  static std::optional<int32_t> Seconds(std::chrono::nanoseconds d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (s <= 0) return std::nullopt;
    return static_cast<int32_t>(std::min<int64_t>(s, INT32_MAX));
  }

  std::string SessionName(const std::string& given) const {
    if (!given.empty()) return given;
    // The clock's nanoseconds make generated names differ from one load to the next.
    return fmt::format("vexmor-{}",
                       std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
  }

  std::shared_ptr<STSClient> STS(ProviderPtr signer) const {
    return std::make_shared<STSClient>(STSOptions{.Region = !o_.Region.empty() ? o_.Region : env_("AWS_REGION"),
                                                  .Endpoint = STSEndpointFromEnv(env_),
                                                  .Credentials = std::move(signer),
                                                  .HTTP = o_.HTTP,
                                                  .Clock = clock_});
  }

  // The container endpoint when the environment names one: an error when it may not be used.
  std::optional<Result<ProviderPtr>> Container() const {
    std::string url;
    if (const std::string rel = env_("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      // The relative form wins over the full one and is joined to a fixed host, adding a missing
      // slash: "v2/x" becomes "/v2/x". With the host fixed, the check below is needed just for
      // full addresses.
      url = "http://169.254.170.2" + (rel.starts_with("/") ? rel : "/" + rel);
    } else {
      url = env_("AWS_CONTAINER_CREDENTIALS_FULL_URI");
      if (url.empty()) return std::nullopt;
      if (!ValidContainerURL(url)) {
        return Result<ProviderPtr>(Fail(errors::Errorf(
            "container credentials endpoint {} must use https, or http to a loopback or container agent address",
            httpclient::RedactURL(url))));
      }
    }
    return Result<ProviderPtr>(ContainerProvider(url, env_("AWS_CONTAINER_AUTHORIZATION_TOKEN"),
                                                 env_("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"), Metadata()));
  }

  ProviderPtr InstanceMetadata() const {
    std::string endpoint = env_("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty()) endpoint = "http://169.254.169.254";
    return InstanceMetadataProvider(endpoint, Metadata());
  }

  // A client from the options serves metadata and container calls as well as STS, so its time-out
  // applies to them too.
  std::shared_ptr<httpclient::Doer> Metadata() const { return o_.HTTP ? o_.HTTP : NewMetadataHTTPClient(); }

  Result<ProviderPtr> Remote() const {
    if (auto c = Container()) return *c;
    // Just "true", in any letter case, disables the service; "1" does not. Loading still succeeds,
    // and the error comes with the first request for credentials.
    if (text::EqualFoldASCII(env_("AWS_EC2_METADATA_DISABLED"), "true")) {
      return FailingProvider(errors::New(
          "no AWS credentials found: set keys in the settings, the AWS_ environment, a shared profile, a web "
          "identity or a container credentials endpoint (instance metadata is disabled)"));
    }
    return InstanceMetadata();
  }

  // A reference: the options have to outlive the chain, which holds because the chain lives within
  // LoadCredentials.
  const ChainOptions& o_;
  EnvLookup env_;
  std::shared_ptr<clock::Clock> clock_;
  Profiles profiles_;
};

}  // namespace

Result<ProviderPtr> LoadCredentials(const ChainOptions& options) {
  Chain chain(options, options.Env ? options.Env : EnvLookup(ProcessEnv));
  auto provider = chain.Load();
  if (!provider) return Fail(provider.error());
  // The outer cache carries the caller's expiry window and jitter, whichever source was chosen.
  return NewCredentialsCache(*provider, {.ExpiryWindow = options.ExpiryWindow,
                                         .ExpiryWindowJitterFraction = options.ExpiryWindowJitterFraction,
                                         .Clock = options.Clock});
}

}  // namespace vexmor::aws
