/*
 * Supplies defaults for the mirroring service's settings, logs the loaded configuration with its
 * secrets masked, and turns the blockstore section into parameters for a storage adapter. The
 * defaults are put on a settings loader under dotted keys, while the other methods read a filled
 * Configuration and leave it unchanged. Local and S3 storage are translated field by field; Azure
 * and GS are answered with an error. Secrets are unwrapped in two places, for masking in the log
 * and for the S3 credentials.
 */
#include "services/mirroring/configuration.h"

#include <fmt/format.h>

#include "pkg/httputil/client_ip.h"
#include "pkg/kv/kvparams/kvparams.h"
#include "platform/httpclient/url.h"

namespace vexmor::mirroring {

using settings::Value;

namespace {

// A map of endpoints as Go's %v prints one: map[k1:v1 k2:v2], keys sorted, each URL redacted.
// The endpoints with any credentials in their URLs masked: a map, so that the JSON format writes an
// object (the text format writes "map[eu:https://... us:...]").
logging::Value::TextMap RedactedEndpoints(const std::map<std::string, std::string>& m) {
  logging::Value::TextMap out;
  // Masking works on a copy, so the configuration keeps the full URLs that connections need. The
  // source keys are unique, so emplace drops nothing.
  for (const auto& [k, v] : m) out.emplace(k, httpclient::RedactURL(v));
  return out;
}

// Builds the default from the list that httputil holds, so a change to that list reaches this
// setting without a second edit here. An empty list would give an empty list value, not a missing
// default.
Value TrustedProxyDefault() {
  std::vector<Value> cidrs;
  for (const auto& cidr : httputil::DefaultTrustedProxyCIDRs()) cidrs.push_back(Value::Text(cidr));
  return Value::List(std::move(cidrs));
}

}  // namespace

void SetConfigDefaults(settings::Loader& loader) {
  config::SetLoggingDefaults(loader);
  // Numbers are given as Value::Plain, and addresses, prefixes and durations as Value::Text,
  // though both are written as strings here. A key's dots name the nested sections, so a misspelt
  // key would set a default for some other setting. Sizes are in plain bytes: 8388608 is 8 MiB and
  // 1073741824 is 1 GiB. The longest expiry, 1440h, is 60 days.
  const std::pair<const char*, Value> defaults[] = {
      {"listen_address", Value::Text("0.0.0.0:8008")},
      {"http_server.read_header_timeout", Value::Text("60s")},
      {"http_server.read_body_timeout", Value::Text("60s")},
      {"http_server.write_timeout", Value::Text("60s")},
      {"http_server.idle_timeout", Value::Text("120s")},
      {"http_server.max_header_bytes", Value::Plain("65536")},
      {"http_server.max_body_bytes", Value::Plain("8388608")},
      {"http_server.max_connections", Value::Plain("0")},
      {"http_server.max_connections_per_address", Value::Plain("0")},
      {"http_server.threads", Value::Plain("0")},
      {"http_server.trusted_proxies", TrustedProxyDefault()},
      {"list_mirrors_page_size", Value::Plain("1000")},
      {"list_repositories_page_size", Value::Plain("1000")},
      {"commit_sensor.process_branches_duration", Value::Text("1m0s")},
      {"commit_sensor.branches_scanner_concurrency_limit", Value::Plain("10")},
      {"commit_sensor.list_branch_page_size", Value::Plain("1000")},
      {"commit_sensor.log_commit_page_size", Value::Plain("1000")},
      {"mirrors_manager.process_mirrors_interval_duration", Value::Text("20s")},
      {"committed.local_cache.size_bytes", Value::Plain("1073741824")},
      {"committed.local_cache.range_proportion", Value::Plain("0.9")},
      {"committed.local_cache.metarange_proportion", Value::Plain("0.1")},
      {"committed.metadata_prefix", Value::Text("_vexmor/")},
      {"validator.run_interval", Value::Text("1m")},
      {"validator.num_workers", Value::Plain("3")},
      {"validator.metarange_cooldown_on_missing", Value::Text("30s")},
      {"validator.metarange_cooldown_on_error", Value::Text("30s")},
      {"validator.metarange_presence_cache.size", Value::Plain("5000")},
      {"validator.metarange_presence_cache.expiry", Value::Text("1440h")},
      {"validator.metarange_presence_cache.cooldown", Value::Text("30s")},
      {"validator.range_presence_cache.size", Value::Plain("500000")},
      {"validator.range_presence_cache.expiry", Value::Text("1440h")},
      {"validator.range_presence_cache.cooldown", Value::Text("10s")},
      {"validator.object_presence_cache.size", Value::Plain("5000000")},
      {"validator.object_presence_cache.expiry", Value::Text("24h")},
      {"validator.object_presence_cache.cooldown", Value::Text("5s")},
      {"validator.cooldown_on_missing", Value::Text("1m")},
      {"validator.cooldown_on_error", Value::Text("1m")},
      {"validator.storage_namespace_cache.size", Value::Plain("1000")},
      {"validator.storage_namespace_cache.expiry", Value::Text("17s")},
      {"auth.api.timeout", Value::Text("10s")},
      {"mirrors_database.dynamodb.scan_limit", Value::Plain("1000")},
      {"refstore_database.dynamodb.scan_limit", Value::Plain("1000")},
  };
  // No key occurs twice in the table, so the order of its rows has no effect on the result.
  for (const auto& [key, value] : defaults) loader.SetDefault(key, value);
}

}  // namespace vexmor::mirroring

namespace vexmor::mirroring {

// Writes one entry whose fields are picked by hand, so a new setting stays out of the log until it
// is added here. Anything that may carry a secret has to be wrapped first: URLs go through
// RedactURL, since they can hold a user name and password, and keys and tokens go through
// MaskSecret. SecureValue returns the plain secret, so its result must not be passed as a field by
// itself.
void Configuration::LogConfiguration(const logging::Logger& logger) const {
  logger
      .WithFields({
          {"listen_address", ListenAddress},
          {"region", Region},
          {"organization_id", OrganizationID},
          {"organization_name", OrganizationName},
          {"cloud_domain", CloudDomain},
          {"regional_endpoint", httpclient::RedactURL(RegionalEndpoint)},
          {"dst_endpoints", RedactedEndpoints(DstEndpoints)},
          {"blockstore_type", Blockstore.Type},
          {"mirrors_database_type", MirrorsDatabase.Type},
          {"refstore_database_type", RefstoreDatabase.Type},
          {"list_mirrors_page_size", ListMirrorsPageSize},
          {"list_repositories_page_size", ListRepositoriesPageSize},
          {"commit_sensor_process_branches_duration", CommitSensor.ProcessBranchesDuration},
          {"commit_sensor_branches_concurrency", CommitSensor.BranchesScannerConcurrencyLimit},
          {"commit_sensor_list_branch_page_size", CommitSensor.ListBranchPageSize},
          {"commit_sensor_log_commit_page_size", CommitSensor.LogCommitPageSize},
          {"mirrors_manager_process_interval", MirrorsManager.ProcessMirrorsIntervalDuration},
          {"validator_run_interval", Validator.RunInterval},
          {"validator_num_workers", Validator.NumWorkers},
          {"validator_cooldown_on_missing", Validator.MetarangeCooldownOnMissing},
          {"validator_cooldown_on_error", Validator.MetarangeCooldownOnError},
          {"auth_api_endpoint", httpclient::RedactURL(Auth.API.Endpoint)},
          {"vexmor_access_key_id", config::MaskSecret(VexmorAccessKeyID.SecureValue())},
          {"vexmor_secret_access_key", config::MaskSecret(VexmorSecretAccessKey.SecureValue())},
          {"auth_api_token", config::MaskSecret(Auth.API.Token.SecureValue())},
          {"auth_encrypt_secret_key", config::MaskSecret(Auth.Encrypt.SecretKey.SecureValue())},
      })
      .Info("Starting mirroring service with configuration");
}

}  // namespace vexmor::mirroring

namespace vexmor::mirroring {

// Refuses with the shared error wrapped rather than with empty parameters, so a caller can
// recognise an unsupported adapter type and cannot go on with blank settings.
Result<block::params::Azure> Configuration::BlockstoreAzureParams() const {
  return Fail(errors::Wrap(config::ErrUnsupportedBlockAdapterType, "azure"));
}

Result<block::params::GS> Configuration::BlockstoreGSParams() const {
  return Fail(errors::Wrap(config::ErrUnsupportedBlockAdapterType, "gs"));
}

// An absent "blockstore.local" section gives all-empty settings; the local adapter then refuses the
// empty path itself.
Result<block::params::Local> Configuration::BlockstoreLocalParams() const {
  // Works on a copy, so an absent section needs no special case below.
  const config::BlockstoreLocal local = Blockstore.Local.value_or(config::BlockstoreLocal{});
  auto path = kv::kvparams::ExpandHomeDir(local.Path);
  // The message quotes the path as it was configured, not an expanded form, so that it can be
  // matched with the setting.
  if (!path) return Fail(errors::Wrapf(path.error(), "parse blockstore location URI {}", local.Path));
  return block::params::Local{.Path = *std::move(path),
                              .ImportEnabled = local.ImportEnabled,
                              .ImportHidden = local.ImportHidden,
                              .AllowedExternalPrefixes = local.AllowedExternalPrefixes};
}

// Copies the S3 settings without checking them, and has no failing path of its own. An absent
// section gives the values of a default-constructed BlockstoreS3, not an error, so any check for
// missing settings has to happen elsewhere.
Result<block::params::S3> Configuration::BlockstoreS3Params() const {
  const config::BlockstoreS3 s3 = Blockstore.S3.value_or(config::BlockstoreS3{});
  // Designated initialisers must follow the order in which the struct declares its fields, so a
  // new field has to go in its proper place. PreSignedEndpoint, CredentialsVending and
  // StallTimeout are left empty for this service, while Credentials and WebIdentity start empty
  // and are filled below if configured.
  block::params::S3 out{
      .Region = s3.Region,
      .Profile = s3.Auth.Profile,
      .CredentialsFile = s3.Auth.CredentialsFile,
      .Credentials = {},
      .MaxRetries = s3.MaxRetries,
      .Endpoint = s3.Endpoint,
      .ForcePathStyle = s3.ForcePathStyle,
      .DiscoverBucketRegion = s3.DiscoverBucketRegion,
      .SkipVerifyCertificateTestOnly = s3.SkipVerifyCertificateTestOnly,
      .ServerSideEncryption = s3.ServerSideEncryption,
      .ServerSideEncryptionKmsKeyID = s3.ServerSideEncryptionKmsKeyID,
      .PreSignedExpiry = s3.PreSignedExpiry,
      .PreSignedEndpoint = "",
      .DisablePreSigned = s3.DisablePreSigned,
      .DisablePreSignedUI = s3.DisablePreSignedUI,
      .DisablePreSignedMultipart = s3.DisablePreSignedMultipart,
      .ClientLogRetries = s3.ClientLogRetries,
      .ClientLogRequest = s3.ClientLogRequest,
      .WebIdentity = std::nullopt,
      .CredentialsVending = std::nullopt,
      .StallTimeout = {},
  };
  // Without this section the credentials stay empty, and the profile and credentials file copied
  // above are what the adapter receives. With it, the secrets are held in out as plain text, so
  // the returned parameters must not be logged.
  if (const auto& creds = s3.Auth.Credentials) {
    out.Credentials = {.AccessKeyID = creds->AccessKeyID.SecureValue(),
                       .SecretAccessKey = creds->SecretAccessKey.SecureValue(),
                       .SessionToken = creds->SessionToken.SecureValue()};
  }
  // Presence matters here, not just the values: an absent section leaves WebIdentity unset, while
  // a section with zero durations still produces one.
  if (const auto& wi = s3.WebIdentity) {
    out.WebIdentity = block::params::S3WebIdentity{.SessionDuration = wi->SessionDuration,
                                                   .SessionExpiryWindow = wi->SessionExpiryWindow};
  }
  return out;
}

}  // namespace vexmor::mirroring
