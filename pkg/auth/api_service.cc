// The remote auth service: construction, the service token, the call pattern, and the lookups on
// the request path (credentials, users, effective policies, authorisation).

#include <jwt.h>

#include <charconv>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "pkg/auth/api_service_internal.h"
#include "pkg/auth/authorize.h"
#include "pkg/auth/resource_authorizer.h"
#include "pkg/httputil/logging_middleware.h"
#include "platform/httpclient/trace.h"
#include "platform/ids/ids.h"
#include "platform/text/text.h"

namespace vexmor::auth {

// The expected status is compared first, so an unexpected success is an error too: 204 where 200
// was expected ends in the default branch, with " - got 204 expected 200" after the message. The
// 5xx codes listed share one error, and others such as 501 take the default.
Error validateResponse(int status, int expected) {
  if (status == expected) return {};
  switch (status) {
    case 400: return ErrInvalidRequest;
    case 401: return ErrInsufficientPermissions;
    case 404: return ErrNotFound;
    case 409: return ErrAlreadyExists;
    case 500:
    case 502:
    case 503:
    case 504: return ErrInternalServerError;
    default: return Suffix(ErrUnexpectedStatusCode, fmt::format(" - got {} expected {}", status, expected));
  }
}

model::Time FromSeconds(int64_t seconds) {
  // Remote times beyond what a nanosecond time point holds are clamped rather than overflowed.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The limit is 9223372036 seconds, about 292 years on either side of the epoch.
  return model::Time(std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit)));
}

// Floor rounds towards the past also before the epoch: half a second before it gives -1, where a
// plain cast would give 0.
int64_t ToSeconds(model::Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The password hash is copied only on request and only when the answer has one; otherwise the
// field keeps its default. An absent source becomes an empty string.
model::User UserFromRemote(const api::User& u, bool with_password) {
  model::User user{.CreatedAt = FromSeconds(u.CreationDate), .Username = u.Username};
  user.FriendlyName = u.FriendlyName;
  user.Email = u.Email;
  if (with_password && u.EncryptedPassword) user.EncryptedPassword = *u.EncryptedPassword;
  user.Source = u.Source.value_or("");
  return user;
}

// The remote offset serves as the next page token unchanged. An empty one marks the last page,
// which is what allEffectivePolicies stops on.
model::Paginator PaginatorFromRemote(const api::Pagination& p) {
  return model::Paginator{.Amount = p.Results, .NextPageToken = p.NextOffset};
}

// The gate gets the member logger_ because the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so logger_ has to be declared before gate_.
APIAuthService::APIAuthService(std::shared_ptr<api::ClientWithResponsesInterface> api_client,
                               std::shared_ptr<const crypt::SecretStore> secret_store, logging::Logger logger,
                               std::shared_ptr<auth::Cache> cache, bool external_principals_enabled,
                               bool is_advanced_auth, std::chrono::nanoseconds timeout, RemoteGateOptions gate)
    : api_client_(std::move(api_client)),
      secret_store_(std::move(secret_store)),
      logger_(std::move(logger)),
      cache_(std::move(cache)),
      external_principals_enabled_(external_principals_enabled),
      is_advanced_auth_(is_advanced_auth),
      timeout_(timeout),
      gate_(std::move(gate), logger_) {}

// Start of a remote exchange: tags the context for tracing, sets the deadline and enters the gate.
// A timeout of zero or less sets no deadline, leaving only the one ctx may have. The Call gets the
// caller's ctx beside the derived one, and requests must be sent with the derived one, c.ctx, for
// the deadline to count.
APIAuthService::Call APIAuthService::begin(const Context& ctx) const {
  Context traced = httpclient::SetClientTrace(ctx, "api_auth");
  if (timeout_ <= std::chrono::nanoseconds::zero()) return Call(traced, ctx, std::nullopt, gate_.Enter());
  auto [bounded, cancel] = context::WithTimeout(traced, std::chrono::duration_cast<Context::Clock::duration>(timeout_));
  return Call(bounded, ctx, cancel, gate_.Enter());
}

namespace {

// Lets a unique_ptr own the libjwt object, so the early returns after its creation free it too.
struct JwtDeleter {
  void operator()(jwt_t* j) const { jwt_free(j); }
};

// The time ten calendar years after t, to the second.
int64_t TenYearsAfter(clock::TimePoint t) {
  using namespace std::chrono;
  // The date and the time of day are handled apart, because ten calendar years are not a fixed
  // number of seconds. Noon on 29 February 2024 becomes 29 February 2034, which does not exist,
  // then 28 February 2034, and the twelve hours are added back.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  year_month_day ymd(day);
  ymd += years(10);
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / last;  // 29 February to 28 February
  return (sys_days(ymd) + (secs - day)).time_since_epoch().count();
}

}  // namespace

Result<std::string> generateAuthAPIJWT(const logging::Logger& logger, const std::string& secret, clock::TimePoint now) {
  // A token signed with an empty key proves nothing, and the service refuses such keys itself.
  if (secret.empty()) return Fail(errors::New("empty shared secret"));
  auto id = ids::XID(now);
  if (!id) return Fail(id.error());
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return Fail(errors::New("jwt: out of memory"));
  std::unique_ptr<jwt_t, JwtDeleter> jwt(raw);
  // Issue and expiry times both derive from now and are cut to whole seconds, so a test clock
  // determines both.
  const int64_t iat = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const std::string claims =
      fmt::format(R"({{"jti":"{}","aud":["auth-client"],"sub":"_vexmor-internal","iat":{},"exp":{}}})", *id, iat,
                  TenYearsAfter(now));
  // Both calls return 0 on success, and the key is set only if the claims were accepted. The key's
  // length is passed along, so a zero byte inside the secret does not cut it short.
  if (jwt_add_grants_json(jwt.get(), claims.c_str()) != 0 ||
      jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
                  static_cast<int>(secret.size())) != 0) {
    return Fail(errors::New("jwt: cannot sign the token"));
  }
  // The returned C string belongs to the caller, so it is copied and then freed.
  char* out = jwt_encode_str(jwt.get());
  if (out == nullptr) return Fail(errors::New("jwt: cannot encode the token"));
  std::string token(out);
  std::free(out);
  // Only the id is logged; the token itself is a credential and must stay out of the log.
  logger.WithField("id", *id).Info("generated auth api token");
  return token;
}

// Settles the bearer token first, then builds the client, the cache and the gate settings. The
// first step that fails ends the construction with its error, so a caller never gets a half-built
// service.
Result<std::shared_ptr<APIAuthService>> NewAPIAuthService(const std::string& endpoint, const std::string& token,
                                                          bool is_advanced_auth, bool external_principals_enabled,
                                                          std::shared_ptr<const crypt::SecretStore> secret_store,
                                                          const CacheSettings& cache, logging::Logger logger,
                                                          const APIAuthServiceOptions& options) {
  std::string bearer = token;
  // A token passed in is used as it is, and the shared secret is read only when there is none. The
  // result is fixed for the life of the client, which is why a generated token has to be
  // long-lived.
  if (bearer.empty()) {
    auto made = generateAuthAPIJWT(logger, secret_store->SharedSecret(), options.Clock->Now());
    if (!made) return Fail(errors::Wrap(made.error(), "failed to generate auth api token"));
    bearer = std::move(*made);
  }
  std::vector<api::ClientOption> opts{
      api::WithRequestEditorFn([value = "Bearer " + bearer](const Context&, httpclient::Request& req) {
        // Set replaces a value already there, so the request carries one Authorization value.
        req.header.Set("Authorization", value);
        return Error();
      }),
      api::WithRequestEditorFn([](const Context& ctx, httpclient::Request& req) {
        // Takes the id from the context of the call, so a remote request can be matched with the
        // request that caused it. Without an id no header is added.
        if (std::string id = httputil::RequestIDFromContext(ctx); !id.empty()) req.header.Add("X-Request-ID", id);
        return Error();
      })};
  if (options.Doer) opts.push_back(api::WithHTTPClient(options.Doer));
  auto client = api::NewClientWithResponses(endpoint, std::move(opts));
  if (!client) return Fail(errors::Wrap(client.error(), "failed to create auth api client"));
  logger.Info("initialized authorization service");
  std::shared_ptr<auth::Cache> c = std::make_shared<DummyCache>();
  if (cache.Enabled) {
    auto lru = NewLRUCache(cache.Size, cache.TTL, cache.Jitter, options.Clock);
    if (!lru) return Fail(lru.error());
    c = *lru;
  }
  RemoteGateOptions gate{.MaxInFlight = options.MaxInFlight,
                         .FailuresToPause = options.FailuresToPause,
                         .Pause = options.Pause,
                         .Clock = options.Clock};
  // The secret store and the logger are moved only here, after their last use above.
  return std::make_shared<APIAuthService>(*client, std::move(secret_store), std::move(logger), std::move(c),
                                          external_principals_enabled, is_advanced_auth, options.Timeout,
                                          std::move(gate));
}

// The callback is the loader that the cache calls when it needs the value from the remote service.
// It captures the arguments by reference, so it must run before this method returns.
Result<model::Credential> APIAuthService::GetCredentials(const Context& ctx, const std::string& access_key_id) {
  return cache_->GetCredential(access_key_id, [&]() -> Result<model::Credential> {
    Call c = begin(ctx);
    auto rsp = Remote(logger_, c, "failed to get credentials by access key id", {},
                      [&] { return api_client_->GetCredentialsWithResponse(c.ctx, access_key_id); });
    if (!rsp) return Fail(rsp.error());
    if (Error err = validateResponse(rsp->StatusCode(), 200)) return Fail(err);
    // A 200 whose body did not yield credentials counts as an invalid response and not as a
    // missing key.
    if (!rsp->JSON200) return Fail(errors::Wrap(ErrInvalidResponse, "get credentials api"));
    const api::CredentialsWithSecret& got = *rsp->JSON200;
    model::Credential cred;
    cred.AccessKeyID = got.AccessKeyId;
    cred.SecretAccessKey = got.SecretAccessKey;
    cred.IssuedDate = FromSeconds(got.CreationDate);
    if (got.UserName && !got.UserName->empty()) {
      cred.Username = *got.UserName;
    } else {
      // Without a user name in the answer, the numeric id is resolved by a second lookup, itself
      // through the cache. Passing c.ctx keeps it within the deadline of this call: with 10 s
      // allowed and 4 s used, 6 s remain for it.
      auto user = GetUserByID(c.ctx, std::to_string(got.UserId));
      if (!user) return Fail(user.error());
      cred.Username = user->Username;
    }
    return cred;
  });
}

Result<model::User> APIAuthService::GetUser(const Context& ctx, const std::string& username) {
  // A UserKey has one field filled in, so lookups by name, id and email ask the cache under
  // different keys even for the same user.
  return cache_->GetUser(UserKey{.Username = username}, [&]() -> Result<model::User> {
    Call c = begin(ctx);
    auto rsp = Remote(logger_, c, "failed to get user", {{"username", username}},
                      [&] { return api_client_->GetUserWithResponse(c.ctx, username); });
    if (!rsp) {
      // No answer is the service's trouble, not the caller's: an internal server error, and an
      // unavailable auth service when that is why.
      return Fail(errors::WithCauses(fmt::format("{}: {}", rsp.error().Message(), ErrInternalServerError.Message()),
                                     {ErrInternalServerError, rsp.error()}));
    }
    auto user = Body(*rsp, 200, rsp->JSON200);
    if (!user) return Fail(user.error());
    // Keeps the password hash, as the lookups by filter do, so the users handed to the cache are
    // alike whichever way they were found.
    return UserFromRemote(*user, true);
  });
}

// Shared by the lookups by id, email and external id. The field set in key must be the one
// filter_name stands for, and a name other than "id" or "email" is treated as the external id.
Result<model::User> APIAuthService::getUserByFilter(const Context& ctx, const UserKey& key,
                                                    const std::string& filter_name) {
  return cache_->GetUser(key, [&]() -> Result<model::User> {
    Call c = begin(ctx);
    // Two results are enough to tell a unique match from an ambiguous one: none is not found, one
    // is the answer, two are an error.
    api::ListUsersParams params{.Amount = 2};
    if (filter_name == "id") {
      params.Id = std::stoll(key.id);  // checked by the caller
    } else if (filter_name == "email") {
      params.Email = key.Email;
    } else {
      params.ExternalId = key.ExternalID;
    }
    auto rsp = Remote(logger_, c, "failed to list users", {},
                      [&] { return api_client_->ListUsersWithResponse(c.ctx, params); });
    if (!rsp) return Fail(rsp.error());
    auto list = Body(*rsp, 200, rsp->JSON200);
    if (!list) return Fail(list.error());
    // An absent list is treated as an empty one. The reference keeps the temporary list alive to
    // the end of the loader.
    const auto& results = list->Results.value_or(std::vector<api::User>{});
    if (results.empty()) return Fail(ErrNotFound);
    if (results.size() > 1) return Fail(ErrMoreThanOneUser);
    return UserFromRemote(results.front(), true);
  });
}

Result<model::User> APIAuthService::GetUserByID(const Context& ctx, const std::string& id) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // The whole text must be a number, or the lookup fails without a remote call. "12x" stops at 'x'
  // and is invalid syntax, as is "+5", because from_chars takes no plus sign;
  // "9223372036854775808" is one above the largest value and so out of range.
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
    const char* reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(errors::Errorf("userID as int64: strconv.ParseInt: parsing {}: {}", text::Quote(id), reason));
  }
  // The id is written anew from the parsed number, so "007" and "7" share the key "7", and the
  // conversion in getUserByFilter cannot throw.
  return getUserByFilter(ctx, UserKey{.id = std::to_string(n)}, "id");
}

Result<model::User> APIAuthService::GetUserByEmail(const Context& ctx, const std::string& email) {
  return getUserByFilter(ctx, UserKey{.Email = email}, "email");
}

Result<model::User> APIAuthService::GetUserByExternalID(const Context& ctx, const std::string& external_id) {
  return getUserByFilter(ctx, UserKey{.ExternalID = external_id}, "external_id");
}

// Collects the pages into one list and gives it to the cache under the user name. A page that
// fails fails the whole load, so a partial list, which could lack a policy that denies, is never
// returned.
Result<std::vector<model::Policy>> APIAuthService::allEffectivePolicies(const Context& ctx,
                                                                        const std::string& username) {
  return cache_->GetUserPolicies(username, [&]() -> Result<std::vector<model::Policy>> {
    std::vector<model::Policy> all;
    std::string after;
    do {
      // Begun anew for each page, so the timeout applies to one page and not to the whole listing.
      Call c = begin(ctx);
      // The first page is asked for with an empty After. If the server fills its pages, 2500
      // policies take three rounds of 1000, 1000 and 500.
      const api::ListUserPoliciesParams params{.Prefix = "", .After = after, .Amount = 1000, .Effective = true};
      auto rsp = Remote(logger_, c, "failed to list policies", {{"username", username}},
                        [&] { return api_client_->ListUserPoliciesWithResponse(c.ctx, username, params); });
      if (!rsp) return Fail(rsp.error());
      auto page = Body(*rsp, 200, rsp->JSON200);
      if (!page) return Fail(page.error());
      for (auto& p : PoliciesFromRemote(*page)) all.push_back(std::move(p));
      // A page that names itself as the next one would never end.
      if (page->Pagination.NextOffset == after && !after.empty()) {
        // On the first page after is still empty, and an empty next offset there is the normal end
        // of a short list; hence the test that after is not empty.
        return Fail(errors::Wrap(ErrInvalidResponse, "list effective policies: the next page repeats"));
      }
      after = page->Pagination.NextOffset;
    } while (!after.empty());
    return all;
  });
}

Result<Paged<model::Policy>> APIAuthService::ListEffectivePolicies(const Context& ctx, const std::string& username,
                                                                   const model::PaginationParams& params) {
  // An amount of -1 asks for the complete list, which goes through the cache and comes back as a
  // single page without a next token. Other amounts go to the remote service each time.
  if (params.Amount == -1) {
    auto all = allEffectivePolicies(ctx, username);
    if (!all) return Fail(all.error());
    // Taken before the list is moved into the result, as the size cannot be relied on afterwards.
    const auto n = static_cast<int64_t>(all->size());
    return Paged<model::Policy>{std::move(*all), model::Paginator{.Amount = n, .NextPageToken = ""}};
  }
  Call c = begin(ctx);
  auto p = ListParams<api::ListUserPoliciesParams>(params);
  p.Effective = true;
  auto rsp = Remote(logger_, c, "failed to list policies", {{"username", username}},
                    [&] { return api_client_->ListUserPoliciesWithResponse(c.ctx, username, p); });
  if (!rsp) return Fail(rsp.error());
  auto page = Body(*rsp, 200, rsp->JSON200);
  if (!page) return Fail(page.error());
  return Paged<model::Policy>{PoliciesFromRemote(*page), PaginatorFromRemote(page->Pagination)};
}

namespace {

// Reads policies for authorisation through the remote service's own lookups.
class RemotePolicies final : public PolicyFetcher {
 public:
  // Holds only a reference, so it must not outlive the service. Both users below create it on the
  // stack for one call.
  explicit RemotePolicies(APIAuthService& svc) : svc_(svc) {}
  Result<model::Policy> GetPolicy(const Context& ctx, const std::string& name) override {
    return svc_.GetPolicy(ctx, name);
  }
  Result<Paged<model::Policy>> ListEffectivePolicies(const Context& ctx, const std::string& username,
                                                     const model::PaginationParams& params) override {
    return svc_.ListEffectivePolicies(ctx, username, params);
  }

 private:
  APIAuthService& svc_;
};

// Conditions see "SourceIp" from the request ahead of the caller's attributes.
class RequestAttributes final : public ConditionAttributes {
 public:
  RequestAttributes(std::string client_ip, const ConditionAttributes* more)
      : client_ip_(std::move(client_ip)), more_(more) {}
  Result<std::string> Get(std::string_view name) const override {
    // Answered before the caller's attributes are asked, so they cannot replace the address taken
    // from the request.
    if (name == "SourceIp") return client_ip_;
    if (more_ != nullptr) return more_->Get(name);
    return Fail(ErrAttributeNotFound);
  }

 private:
  std::string client_ip_;
  // Borrowed and may be null, in which case names other than "SourceIp" are reported as not found.
  const ConditionAttributes* more_;
};

}  // namespace

// A refusal is a successful result with Allowed false and the missing permissions in its Error. A
// failed result means that the policies could not be obtained, so callers have to check both.
Result<AuthorizationResponse> APIAuthService::Authorize(const Context& ctx, const AuthorizationRequest& req,
                                                        const ConditionAttributes* attrs) {
  RemotePolicies fetcher(*this);
  auto policies = policiesForAuthorize(ctx, fetcher, logger_, req);
  if (!policies) return Fail(policies.error());
  const RequestAttributes all(req.ClientIP, attrs);
  MissingPermissions missing;
  // Only CheckAllowed grants access; whatever else the check returns ends in the refusal below.
  // The same call fills in missing, which supplies the text of that refusal.
  if (CheckPermissions(ctx, req.Username, *policies, &all, req.RequiredPermissions, &missing) == CheckAllowed) {
    return AuthorizationResponse{.Allowed = true, .Error = {}};
  }
  return AuthorizationResponse{.Allowed = false, .Error = Suffix(ErrInsufficientPermissions, ": " + missing.String())};
}

// Gets its policies the same way as Authorize but makes no decision itself: they are moved into
// the returned object. The request and attrs are handed on as they are, without the
// RequestAttributes wrapper that Authorize uses.
Result<std::shared_ptr<const ::vexmor::auth::ResourceAuthorizer>> APIAuthService::ResourceAuthorizer(
    const Context& ctx, const AuthorizationRequest& req, const ConditionAttributes* attrs, const std::string& action) {
  RemotePolicies fetcher(*this);
  auto policies = policiesForAuthorize(ctx, fetcher, logger_, req);
  if (!policies) return Fail(policies.error());
  return newResourceAuthorizer(ctx, req, attrs, action, std::move(*policies));
}

Error APIAuthService::ClaimTokenIDOnce(const Context& ctx, const std::string& token_id, int64_t expires_at) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to claim token id", {}, [&] {
    return api_client_->ClaimTokenIdWithResponse(c.ctx, {.ExpiresAt = expires_at, .TokenId = token_id});
  });
  if (!rsp) return rsp.error();
  // Tested ahead of the general mapping, which would turn a 400 into ErrInvalidRequest; here it
  // means a bad token. A 409 still goes through the mapping and comes back as ErrAlreadyExists.
  if (rsp->StatusCode() == 400) return ErrInvalidToken;
  return validateResponse(rsp->StatusCode(), 201);
}

// The address doubles as the user name. Only a 201 counts as success.
Error APIAuthService::InviteUser(const Context& ctx, const std::string& email) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to create user", {},
                           [&] {
                             return api_client_->CreateUserWithResponse(
                                 c.ctx, {.Email = email, .Invite = true, .Username = email});
                           }),
                    201);
}

// Repeats the health request until it answers 204, then asks for the version, which must succeed
// as well. The timeout parameter limits only the repeating; a single request is bound by the
// service's own timeout and by ctx.
Error APIAuthService::CheckHealth(const Context& ctx, const logging::Logger& log, std::chrono::nanoseconds timeout) {
  log.WithContext(ctx).Info("Performing health check, this can take up to " + text::FormatDuration(timeout));
  // A steady clock, so that setting the system time neither shortens nor prolongs the wait.
  const auto start = std::chrono::steady_clock::now();
  std::mt19937_64 rng(std::random_device{}());
  std::chrono::duration<double> wait = std::chrono::seconds(1);
  Error last;
  for (;;) {
    {
      // The enclosing braces end this Call before the sleep, so none stays open between attempts.
      Call c = begin(ctx);
      auto rsp = api_client_->HealthCheckWithResponse(c.ctx);
      if (!rsp) {
        last = rsp.error();
      } else if (rsp->StatusCode() != 204) {
        last = errors::WithCauses(
            fmt::format("health check returned status {}: {}", rsp->Status(), ErrInvalidResponse.Message()),
            {ErrInvalidResponse});
      } else {
        // Clears the failure of an earlier attempt, which would otherwise be returned after the
        // loop in spite of the success.
        last = {};
        break;
      }
    }
    // The base waits are 1, 1.5, 2.25, 3.375 and then 5 seconds. Each is multiplied by a random
    // factor from 0.5 to 1.5, so that several clients do not ask in step, and because the cap
    // applies before the factor a single wait can reach 7.5 seconds.
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    const auto next = std::chrono::duration_cast<std::chrono::nanoseconds>(wait * spread(rng));
    // Gives up at once when the next wait would pass the timeout: at 9.5 s of 10 s, a wait of 1 s
    // is not begun. Zero or less means no limit. The first attempt is made in any case.
    if (timeout > std::chrono::nanoseconds::zero() && std::chrono::steady_clock::now() - start + next > timeout) break;
    if (!clock::Real()->Sleep(ctx, next)) break;
    wait = std::min<std::chrono::duration<double>>(wait * 1.5, std::chrono::seconds(5));
  }
  // Checked before the last failure, so a caller whose context has ended gets that error and not
  // the health failure that happened to precede it.
  if (Error err = ctx.Err()) return err;
  if (last) return last;
  Call c = begin(ctx);
  auto version = api_client_->GetVersionWithResponse(c.ctx);
  if (!version) return errors::Wrap(version.error(), "get version failed");
  if (!version->JSON200) {
    return errors::WithCauses(
        fmt::format("get version returned status {}: {}", version->Status(), ErrInvalidResponse.Message()),
        {ErrInvalidResponse});
  }
  log.WithContext(ctx).Info("auth API server version: " + version->JSON200->Version);
  return {};
}

}  // namespace vexmor::auth
