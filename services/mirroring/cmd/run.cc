#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "pkg/actions/records.h"
#include "pkg/api/apiruntime/url.h"
#include "pkg/api/cookie_store.h"
#include "pkg/auth/api_service.h"
#include "pkg/auth/authentication.h"
#include "pkg/auth/crypt/crypt.h"
#include "pkg/auth/init.h"
#include "pkg/auth/kv_service.h"
#include "pkg/auth/model/model.h"
#include "pkg/authentication/authentication.h"
#include "pkg/block/azure/adapter.h"
#include "pkg/block/gs/adapter.h"
#include "pkg/block/metrics.h"
#include "pkg/block/s3/adapter.h"
#include "pkg/catalog/catalog.h"
#include "pkg/graveler/branch/lifecycle/metrics.h"
#include "pkg/graveler/records.h"
#include "pkg/httputil/client_ip.h"
#include "pkg/httputil/metrics.h"
#include "pkg/httputil/server.h"
#include "pkg/kv/bounded_store.h"
#include "pkg/kv/cosmosdb/cosmosdb.h"
#include "pkg/kv/driver.h"
#include "pkg/kv/dynamodb/dynamodb.h"
#include "pkg/kv/kvparams/kvparams.h"
#include "pkg/kv/local/local.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/kv/metrics_wrapper.h"
#include "pkg/kv/postgres/postgres.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/redis/redis.h"
#include "pkg/logging/logging.h"
#include "pkg/pyramid/metrics.h"
#include "platform/gob/gob.h"
#include "platform/httpclient/url.h"
#include "platform/metrics/metrics.h"
#include "services/mirroring/cmd/cmd.h"
#include "services/mirroring/cmd/make_validator.h"
#include "services/mirroring/commit_sensor.h"
#include "services/mirroring/db/promotion.h"
#include "services/mirroring/mirrors_manager.h"
#include "services/repoman/serve.h"
#include "services/repoman/service.h"
#include "services/vexmorapi/vexmorapi.h"

namespace vexmor::mirroring::cmd {

namespace {

// A context that ends on SIGINT or SIGTERM. The signals stay captured until Stop, so a second
// signal during shutdown has no effect. The signals must already be blocked in every thread
// (Execute blocks them before any thread starts), so only the watcher takes them.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    std::tie(ctx_, cancel_) = context::WithCancel(parent);
    watcher_ = std::jthread([this](std::stop_token stop) {
      const timespec poll{0, 100'000'000};
      while (!stop.stop_requested()) {
        if (sigtimedwait(&signals_, nullptr, &poll) > 0) cancel_();
      }
    });
  }
  ~SignalContext() { Stop(); }

  const Context& Get() const { return ctx_; }

  void Stop() {
    if (!watcher_.joinable()) return;
    watcher_.request_stop();
    watcher_.join();
  }

 private:
  sigset_t signals_;
  Context ctx_;
  CancelFunc cancel_;
  std::jthread watcher_;
};

// Registers the key-value drivers and every package's metrics, once, before anything is built.
void RegisterComponents(const logging::Logger& logger) {
  kv::mem::RegisterDriver();
  kv::local::RegisterDriver();
  kv::dynamodb::RegisterDriver();
  kv::postgres::RegisterDriver();
  kv::cosmosdb::RegisterDriver();
  kv::redis::RegisterDriver();
  auto& registry = metrics::DefaultRegistry();
  for (Error err :
       {kv::RegisterMetrics(registry, *kv::DefaultStoreMetrics()), httputil::RegisterMetrics(registry),
        block::RegisterMetrics(registry), block::s3::RegisterMetrics(registry), block::azure::RegisterMetrics(registry),
        block::gs::RegisterMetrics(registry), pyramid::RegisterMetrics(registry), catalog::RegisterMetrics(registry),
        repoman::RegisterMetrics(registry)}) {
    if (err) logger.WithError(err).Fatal("Failed to register metrics");
  }
  // The versioning library's record types and metrics.
  graveler::RegisterRecordTypes(kv::DefaultRecordTypes());
  // The hooks engine's run and task records; this service runs no hooks, but its stores may hold them.
  actions::RegisterRecordTypes(kv::DefaultRecordTypes());
  for (Error err : {graveler::RegisterMetrics(registry), graveler::branch::lifecycle::RegisterMetrics(registry)}) {
    if (err) logger.WithError(err).Fatal("Failed to register metrics");
  }
  // The auth records of the key-value auth service, the auth package's own and the login-token record.
  auth::model::RegisterRecordTypes(kv::DefaultRecordTypes());
  auth::RegisterRecordTypes(kv::DefaultRecordTypes());
  authentication::RegisterRecordTypes(kv::DefaultRecordTypes());
  // The typed values of the login service's cookie sessions, under the names it writes them with.
  if (Error err = auth::RegisterCookieTypes(gob::DefaultRegistry())) {
    logger.WithError(err).Fatal("Failed to register cookie session value types");
  }
}

// Opens one of the two key-value stores; either failure ends the process with its own words.
// Opens the store of one database section (key, e.g. "mirrors_database"). A failure ends start-up
// naming the configuration key to look at: the section's type when it names no driver, else the
// driver's own section (e.g. "mirrors_database.redis").
std::shared_ptr<kv::Store> OpenStore(const Context& ctx, const logging::Logger& logger, const config::Database& db,
                                     std::string_view key, std::string_view params_failure,
                                     std::string_view open_failure) {
  auto config_key = [&](const Error& err) {
    const bool no_driver = db.Type.empty() || errors::Is(err, kv::ErrUnknownDriver);
    return fmt::format("{}.{}", key, no_driver ? std::string_view("type") : std::string_view(db.Type));
  };
  auto params = kv::kvparams::NewConfig(db);
  if (!params) {
    logger.WithError(params.error()).WithField("config_key", config_key(params.error())).Fatal(params_failure);
  }
  auto store = kv::Open(ctx, *params);
  if (!store) logger.WithError(store.error()).WithField("config_key", config_key(store.error())).Fatal(open_failure);
  return *store;
}

// The client of this region's server: regional_endpoint, or the address made of the organisation,
// region and cloud domain. Its requests name the service in their User-Agent.
Result<std::shared_ptr<vexmorapi::APIVexmorClient>> NewVexmorClient(const Configuration& cfg,
                                                                    config::Duration upload_abort_timeout) {
  std::string endpoint = cfg.RegionalEndpoint;
  if (endpoint.empty()) endpoint = "https://" + cfg.OrganizationName + "." + cfg.Region + "." + cfg.CloudDomain;
  auto url = api::apiruntime::ParseURL(endpoint);
  if (!url) return Fail(errors::Wrapf(url.error(), "failed to parse endpoint URL {}", httpclient::RedactURL(endpoint)));
  auto client =
      vexmorapi::GetClient(cfg.VexmorAccessKeyID.SecureValue(), cfg.VexmorSecretAccessKey.SecureValue(),
                           vexmorapi::ClientParams{}, *url, {vexmorapi::WithUserAgentPrefixOption("vexmor-mirroring")});
  if (!client) return Fail(client.error());
  return vexmorapi::NewAPIVexmorClient(*client, upload_abort_timeout);
}

// How many handler threads may wait on one dependency (the remote auth service, the mirrors store)
// at once: half of those that run handlers, at least one, so that one that stops answering leaves
// the rest to callers that do not need it.
size_t DependencyShare(const Configuration& cfg) {
  return std::max<size_t>(1,
                          httputil::HandlerSlots(httputil::ServerThreads(static_cast<size_t>(cfg.HTTP.Threads))) / 2);
}

// The remote auth service when auth.api.endpoint is set, else the auth service over the refstore
// store.
std::shared_ptr<auth::Service> NewAuthService(const Configuration& cfg, const logging::Logger& logger,
                                              std::shared_ptr<const auth::crypt::SecretStore> secrets,
                                              std::shared_ptr<kv::Store> refstore) {
  const auth::CacheSettings cache{.Enabled = cfg.Auth.Cache.Enabled,
                                  .Size = cfg.Auth.Cache.Size,
                                  .TTL = cfg.Auth.Cache.TTL,
                                  .Jitter = cfg.Auth.Cache.Jitter};
  if (!cfg.Auth.API.Endpoint.empty()) {
    // A hanging service leaves the other handler threads to callers it is not needed for; beyond
    // its share callers are answered 503 at once.
    auto remote = auth::NewAPIAuthService(cfg.Auth.API.Endpoint, cfg.Auth.API.Token.SecureValue(), true, false,
                                          std::move(secrets), cache, logger,
                                          {.Timeout = cfg.Auth.API.Timeout, .MaxInFlight = DependencyShare(cfg)});
    if (!remote) logger.WithError(remote.error()).Fatal("Failed to create auth client");
    return *remote;
  }
  return auth::NewKVAuthService(std::move(refstore), std::move(secrets), cache, logger);
}

// The single-sign-on settings as the sign-on flows take them; an absent section is all defaults.
auth::OIDCConfig OIDCConfig(const std::optional<config::OIDCVerification>& oidc) {
  if (!oidc) return {};
  return auth::OIDCConfig{.ValidateIDTokenClaims = oidc->ValidateIDTokenClaims,
                          .DefaultInitialGroups = oidc->DefaultInitialGroups,
                          .InitialGroupsClaimName = oidc->InitialGroupsClaimName,
                          .FriendlyNameClaimName = oidc->FriendlyNameClaimName,
                          .EmailClaimName = oidc->EmailClaimName,
                          .PersistFriendlyName = oidc->PersistFriendlyName};
}

auth::CookieAuthConfig CookieAuthConfig(const std::optional<config::CookieAuthVerification>& cookie) {
  if (!cookie) return {};
  return auth::CookieAuthConfig{.OIDC = OIDCConfig(cookie->Claims),
                                .ExternalUserIDClaimName = cookie->ExternalUserIDClaimName,
                                .AuthSource = cookie->AuthSource};
}

// Stops the HTTP server: no new connections, requests in progress answered, within 30 seconds.
void gracefulShutdown(const logging::Logger& logger, httputil::Server& server) {
  logger.Info("Shutting down...");
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
  if (Error err = server.Shutdown(ctx); err && !errors::Is(err, httputil::ErrServerClosed)) {
    logger.WithError(err).Fatal("Failed to shutdown server");
  }
}

// The registry server's limits from the "http_server" settings, checked at load.
httputil::ServerOptions ServerLimits(const HTTPServer& http) {
  return httputil::ServerOptions{.read_header_timeout = http.ReadHeaderTimeout,
                                 .read_body_timeout = http.ReadBodyTimeout,
                                 .write_timeout = http.WriteTimeout,
                                 .idle_timeout = http.IdleTimeout,
                                 .max_header_bytes = static_cast<size_t>(http.MaxHeaderBytes),
                                 .max_body_bytes = static_cast<size_t>(http.MaxBodyBytes),
                                 .max_connections = static_cast<size_t>(http.MaxConnections),
                                 .max_connections_per_address = static_cast<size_t>(http.MaxConnectionsPerAddress),
                                 .threads = static_cast<size_t>(http.Threads),
                                 // Probes and scrapes answer while handlers wait on a slow dependency.
                                 .priority_paths = {"/_health", "/metrics", "/_pprof/"}};
}

// Each client connection holds a descriptor: take every descriptor the system allows this
// process, as the soft limit is often far below it.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int Run(const Configuration& cfg, const RunFlags& flags) {
  SignalContext signals(context::Background());
  const Context& ctx = signals.Get();
  auto logger = logging::FromContext(ctx).WithField("region", cfg.Region);
  cfg.LogConfiguration(logger);
  RegisterComponents(logger);

  auto regional_client = NewVexmorClient(cfg, flags.upload_abort_timeout);
  if (!regional_client) logger.WithError(regional_client.error()).Fatal("Failed to create vexmor client");
  const std::shared_ptr<vexmorapi::APIVexmorClient> regional = *regional_client;

  auto secrets = std::make_shared<auth::crypt::NaclSecretStore>(cfg.Auth.Encrypt.SecretKey.SecureValue());

  auto mirrors_store = OpenStore(ctx, logger, cfg.MirrorsDatabase, "mirrors_database",
                                 "Failed to get repoman database params", "Failed to open repoman KV Store");
  auto refstore = OpenStore(ctx, logger, cfg.RefstoreDatabase, "refstore_database",
                            "Failed to get replicator database params", "Failed to open replicator KV Store");
  std::shared_ptr<auth::Service> auth_service = NewAuthService(cfg, logger, secrets, refstore);

  if (cfg.OrganizationID.empty()) logger.Fatal("organization_id not set in configuration");
  auto registry = std::make_shared<repoman::KVService>(mirrors_store, "org-" + cfg.OrganizationID);
  if (Error err = registry->CreateDB(ctx); !err) {
    logger.Info("Created Replication DB");
  } else if (errors::Is(err, kv::ErrPredicateFailed)) {
    logger.Info("Replication DB already exists");
  } else {
    logger.WithError(err).Error("Failed to create replication DB.  It might exist so continuing");
  }

  auto authenticator = std::make_shared<auth::BuiltinAuthenticator>(auth_service);

  // Parsed once already by the check at load.
  httputil::SetTrustedProxies(httputil::IPNetworks::Parse(cfg.HTTP.TrustedProxies).value());
  auto server_options = ServerLimits(cfg.HTTP);
  server_options.address = cfg.ListenAddress;
  // A mirrors store that stops answering keeps the handlers' share of callers until the driver's
  // deadline; the others are answered 503 at once instead of queueing behind those waits. The
  // periodic loops use the store unbounded, on their own threads.
  auto handler_registry = std::make_shared<repoman::KVService>(
      std::make_shared<kv::BoundedStore>(mirrors_store, kv::CallBound{.max_in_flight = DependencyShare(cfg)},
                                         logger.WithField("store", "mirrors_database")),
      registry->PartitionKey);
  const repoman::ServeOptions serve{.audit_log_level = cfg.Logging.AuditLogLevel,
                                    .trace_request_headers = cfg.Logging.TraceRequestHeaders,
                                    .stats_address = cfg.Stats.Address,
                                    .region = cfg.Region,
                                    .service = handler_registry,
                                    .auth = {.authenticator = authenticator,
                                             .auth_service = auth_service,
                                             .oidc_config = OIDCConfig(cfg.Auth.OIDC),
                                             .cookie_store = api::NewCookieStore(secrets->SharedSecret()),
                                             .cookie_auth_config = CookieAuthConfig(cfg.Auth.Cookie)},
                                    // Unhealthy while either store cannot take writes.
                                    .health = [mirrors_store, refstore]() -> Error {
                                      if (Error err = mirrors_store->WriteHealth()) return err;
                                      return refstore->WriteHealth();
                                    }};
  server_options.handler = repoman::Serve(logger, serve);
  // A caller that trickles its body holds no thread while it does.
  server_options.read_body_first = repoman::ReadBodyFirst(logger, serve);
  RaiseDescriptorLimit();
  httputil::Server server(std::move(server_options));

  BranchAndCommitsClients branch_clients;
  RepositoriesClients repository_clients;
  for (const auto& [region, endpoint] : cfg.DstEndpoints) {
    auto url = api::apiruntime::ParseURL(endpoint);
    if (!url) logger.WithError(url.error()).Fatalf("Failed to parse endpoint URL {}", httpclient::RedactURL(endpoint));
    auto generated = vexmorapi::GetClient(cfg.VexmorAccessKeyID.SecureValue(), cfg.VexmorSecretAccessKey.SecureValue(),
                                          vexmorapi::ClientParams{}, *url);
    if (!generated) {
      logger.WithError(generated.error())
          .Fatalf("Failed to create vexmor client for endpoint {}", httpclient::RedactURL(endpoint));
    }
    auto client = vexmorapi::NewAPIVexmorClient(*generated, flags.upload_abort_timeout);
    branch_clients[region] = client;
    repository_clients[region] = client;
  }

  auto validator_promotions = std::make_shared<db::KVPromotionController>(refstore);
  auto validator = MakeValidator(ctx, cfg, regional, regional, validator_promotions, registry);
  if (!validator) logger.WithError(validator.error()).Fatal("Failed to create metadata validator for replication");

  logger.WithField("address", cfg.ListenAddress).Info("Listen and serve");
  std::jthread server_thread([&] {
    Error err = server.ListenAndServe();
    if (err && !errors::Is(err, httputil::ErrServerClosed)) {
      logger.WithError(err).WithField("address", cfg.ListenAddress).Fatal("Server failed");
    }
  });

  // The loops end at their next look at the context; they are joined before the stores close so
  // that none of them is caught halfway through a write.
  std::jthread validator_loop([&] { validator->Validator->Run(ctx); });

  auto sensor_promotions = std::make_shared<db::KVPromotionController>(refstore);
  auto made_sensor = NewCommitSensor(ctx, logger, sensor_promotions, registry, branch_clients, cfg, regional);
  if (!made_sensor) {
    logger.WithField("duration", cfg.CommitSensor.ProcessBranchesDuration)
        .WithError(made_sensor.error())
        .Fatal("invalid process branches duration");
  }
  auto sensor = std::move(*made_sensor);
  std::jthread sensor_loop([&] { sensor->StartSyncChanges(); });

  auto manager = NewMirrorsManager(ctx, logger, validator_promotions, registry, repository_clients, cfg, regional);
  std::jthread manager_loop([&] { manager->StartSyncChanges(); });

  ctx.Wait();
  gracefulShutdown(logger, server);
  server_thread.join();
  sensor_loop.join();
  sensor->Wait();
  manager_loop.join();
  validator_loop.join();
  for (const auto& cache : validator->Caches) {
    if (Error err = cache->Close()) logger.WithError(err).Error("Failed to close tiered cache");
  }
  refstore->Close();
  mirrors_store->Close();
  signals.Stop();
  return 0;
}

}  // namespace vexmor::mirroring::cmd
