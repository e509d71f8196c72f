#include "platform/aws/credentials.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <random>

namespace vexmor::aws {

namespace {

class Static final : public CredentialsProvider {
 public:
  explicit Static(Credentials keys) : creds_{std::move(keys), false, {}} {}
  Result<ExpiringCredentials> Retrieve(const Context&) override { return creds_; }

 private:
  const ExpiringCredentials creds_;
};

class Failing final : public CredentialsProvider {
 public:
  explicit Failing(Error err) : err_(std::move(err)) {}
  Result<ExpiringCredentials> Retrieve(const Context&) override { return Fail(err_); }

 private:
  const Error err_;
};

class Cache final : public CredentialsProvider {
 public:
  Cache(ProviderPtr inner, CacheOptions options)
      : inner_(std::move(inner)),
        options_(std::move(options)),
        clock_(options_.Clock ? options_.Clock : clock::Real()) {}

  Result<ExpiringCredentials> Retrieve(const Context& ctx) override {
    std::lock_guard lock(mu_);
    const Time now = clock_->Now();
    if (cached_ && (!cached_->CanExpire || now < cached_->Expires)) return *cached_;
    if (failure_ && now < retry_at_) {
      return Fail(errors::Wrap(failure_, "credentials not asked for again before the back-off ends"));
    }
    auto fresh = inner_->Retrieve(ctx);
    if (!fresh) {
      // The caller's own deadline or cancellation says nothing of the source.
      if (!ctx.Err()) {
        backoff_ = backoff_ == Duration::zero() ? kFirstFailureBackoff : std::min(backoff_ * 2, kMaxFailureBackoff);
        failure_ = fresh.error();
        retry_at_ = clock_->Now() + std::chrono::duration_cast<Time::duration>(backoff_);
      }
      return fresh;
    }
    failure_ = Error();
    backoff_ = Duration::zero();
    if (fresh->CanExpire) fresh->Expires -= std::chrono::duration_cast<Time::duration>(Window());
    cached_ = *fresh;
    return fresh;
  }

 private:
  using Duration = std::chrono::nanoseconds;
  // A source that failed (a metadata endpoint that never answers costs its whole time-out) is
  // left alone for a while, so that an outage costs one wait rather than one per request.
  static constexpr Duration kFirstFailureBackoff = std::chrono::seconds(5);
  static constexpr Duration kMaxFailureBackoff = std::chrono::minutes(1);

  // The expiry window plus a random share of it, so that processes started together do not all
  // renew at the same moment.
  Duration Window() {
    const double fraction = options_.ExpiryWindowJitterFraction;
    if (fraction <= 0 || options_.ExpiryWindow <= Duration::zero()) return options_.ExpiryWindow;
    std::uniform_real_distribution<double> pick(0, std::min(fraction, 1.0));
    const auto jitter = std::chrono::duration<double, std::nano>(options_.ExpiryWindow) * pick(rng_);
    return options_.ExpiryWindow + std::chrono::duration_cast<Duration>(jitter);
  }

  const ProviderPtr inner_;
  const CacheOptions options_;
  const std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;  // held while the source is asked: one renewal at a time
  std::optional<ExpiringCredentials> cached_;
  Error failure_;  // the source's last failure, while it is being left alone
  Time retry_at_{};
  Duration backoff_{0};
  std::mt19937_64 rng_{std::random_device{}()};
};

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

ProviderPtr StaticProvider(Credentials keys) { return std::make_shared<Static>(std::move(keys)); }

ProviderPtr FailingProvider(Error err) { return std::make_shared<Failing>(std::move(err)); }

ProviderPtr NewCredentialsCache(ProviderPtr inner, CacheOptions options) {
  return std::make_shared<Cache>(std::move(inner), std::move(options));
}

Result<Profiles> ReadProfiles(const std::string& path, bool config_file) {
  std::ifstream in(path);
  if (!in)
    return Fail(errors::Errorf("failed to read shared {} file {}", config_file ? "config" : "credentials", path));
  Profiles out;
  std::map<std::string, std::string>* section = nullptr;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(line.substr(1, line.size() - 2));
      section = nullptr;
      if (config_file && name != "default") {
        // Only "[profile NAME]" names a profile in the config file; other sections (sso-session,
        // services) are not profiles.
        if (!name.starts_with("profile ") && !name.starts_with("profile\t")) continue;
        name = Trim(name.substr(8));
      }
      section = &out[name];
      continue;
    }
    if (section == nullptr) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*section)[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return out;
}

Result<Credentials> ReadSharedCredentials(const std::string& path, const std::string& profile) {
  auto profiles = ReadProfiles(path, false);
  if (!profiles) return Fail(profiles.error());
  auto it = profiles->find(profile);
  if (it == profiles->end()) return Fail(errors::Errorf("failed to get shared config profile, {}", profile));
  auto get = [&](const char* key) {
    auto v = it->second.find(key);
    return v == it->second.end() ? std::string() : v->second;
  };
  return Credentials{get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token")};
}

}  // namespace vexmor::aws
