/*
 * Holds the configuration as plain records, each tying its fields to setting keys through a Visit
 * template. A visitor is called with a key and a reference to the field, and nested records reach
 * it through Section, Optional or Squash, so one listing of the keys serves whatever operation the
 * visitor carries out. Secrets sit in SecureString, whose text forms hide them, and the
 * DecodeValue overloads fill the two special value types from settings. The initialisers give
 * fields a defined value before anything is decoded; they are separate from the defaults
 * registered with the loader.
 */
#pragma once
// Value types and records of the configuration shared by the service's packages: secrets that never
// print, the logging section, the key-value store sections and the object storage section.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/settings/decode.h"

namespace vexmor::config {

using Duration = std::chrono::nanoseconds;

// A text holding a secret. It prints as "[SECRET]" and encodes as "" when empty and "[SECRET]"
// otherwise, so a configuration written through any encoder never shows it; SecureValue() is the
// only way to the text.
class SecureString {
 public:
  SecureString() = default;
  // Explicit, so a plain string becomes a secret only where the code says so.
  explicit SecureString(std::string value) : value_(std::move(value)) {}

  std::string String() const { return "[SECRET]"; }
  // The reference points into this object: it must not outlive it, and assigning a new secret
  // changes what it shows.
  const std::string& SecureValue() const { return value_; }
  // Unlike String(), this keeps an unset secret distinguishable from a set one in encoded output.
  std::string MarshalText() const { return value_.empty() ? "" : "[SECRET]"; }
  bool Empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// Declared in the namespace of SecureString, so an unqualified DecodeValue call finds it by
// argument-dependent lookup. On failure out keeps its earlier value.
Error DecodeValue(const settings::Value& v, SecureString& out);

// A text whose String() is the text itself.
struct OnlyString {
  std::string value;
  // Shares its name with SecureString::String(), so template code can call it on either type; here
  // the text is shown.
  const std::string& String() const { return value; }
};

// A list of texts that a single text fills by splitting it at every ",".
struct Strings {
  std::vector<std::string> values;
};
// Only a scalar is split: "a,b" gives "a" and "b". Other kinds go to the settings library's
// decoder for a vector of strings, and this overload does not split their elements at commas.
Error DecodeValue(const settings::Value& v, Strings& out);

// SetLoggingDefaults registers a default for each key here except trace_request_headers, which
// starts from the false initialiser. The zero sizes are likewise only initial values: the
// registered ones are 102400 for file_max_size_mb and 100 for files_keep.
struct Logging {
  std::string Format;
  std::string Level;
  std::vector<std::string> Output;
  int64_t FileMaxSizeMB = 0;
  int64_t FilesKeep = 0;
  std::string AuditLogLevel;
  bool TraceRequestHeaders = false;

  // Keys are relative to the section, so "format" here is "logging.format" in the loader. A new
  // field needs a line here as well, or no visitor will see it; the same holds for the other
  // records.
  template <typename V>
  void Visit(V& v) {
    v("format", Format);
    v("level", Level);
    v("output", Output);
    v("file_max_size_mb", FileMaxSizeMB);
    v("files_keep", FilesKeep);
    v("audit_log_level", AuditLogLevel);
    v("trace_request_headers", TraceRequestHeaders);
  }
};

// Registers the defaults of the logging section under "logging".
void SetLoggingDefaults(settings::Loader& loader);

struct DatabaseLocal {
  std::string Path;
  bool SyncWrites = false;
  int64_t PrefetchSize = 0;
  bool EnableLogging = false;
  // Open a damaged database by salvaging what still reads back, instead of refusing to start.
  bool RecoverDamaged = false;

  template <typename V>
  void Visit(V& v) {
    v("path", Path);
    v("sync_writes", SyncWrites);
    v("prefetch_size", PrefetchSize);
    v("enable_logging", EnableLogging);
    v("recover_damaged", RecoverDamaged);
  }
};

struct DatabasePostgres {
  // A PostgreSQL connection string can carry a password, so the whole text is kept as a secret and
  // not just a part of it.
  SecureString ConnectionString;
  int32_t MaxOpenConnections = 0;
  int32_t MaxIdleConnections = 0;
  // Held in nanoseconds; coarser chrono units convert implicitly and without loss, so five minutes
  // become 300000000000.
  Duration ConnectionMaxLifetime{0};
  int64_t ScanPageSize = 0;
  bool Metrics = false;

  template <typename V>
  void Visit(V& v) {
    v("connection_string", ConnectionString);
    v("max_open_connections", MaxOpenConnections);
    v("max_idle_connections", MaxIdleConnections);
    v("connection_max_lifetime", ConnectionMaxLifetime);
    v("scan_page_size", ScanPageSize);
    v("metrics", Metrics);
  }
};

struct DatabaseDynamoDB {
  std::string TableName;
  int64_t ScanLimit = 0;
  std::string Endpoint;
  std::string AwsRegion;
  std::string AwsProfile;
  // The key ID is hidden along with the secret key, so printing this record shows neither half of
  // the pair.
  SecureString AwsAccessKeyID;
  SecureString AwsSecretAccessKey;
  Duration HealthCheckInterval{0};
  int64_t MaxAttempts = 0;
  int64_t MaxConnections = 0;
  Duration CredentialsCacheExpiryWindow{0};
  // A plain number, unlike the window above, which is a duration.
  double CredentialsCacheExpiryWindowJitterFraction = 0;

  template <typename V>
  void Visit(V& v) {
    v("table_name", TableName);
    v("scan_limit", ScanLimit);
    v("endpoint", Endpoint);
    v("aws_region", AwsRegion);
    v("aws_profile", AwsProfile);
    v("aws_access_key_id", AwsAccessKeyID);
    v("aws_secret_access_key", AwsSecretAccessKey);
    v("health_check_interval", HealthCheckInterval);
    v("max_attempts", MaxAttempts);
    v("max_connections", MaxConnections);
    v("credentials_cache_expiry_window", CredentialsCacheExpiryWindow);
    v("credentials_cache_expiry_window_jitter_fraction", CredentialsCacheExpiryWindowJitterFraction);
  }
};

struct DatabaseCosmosDB {
  SecureString Key;
  std::string Endpoint;
  std::string Database;
  std::string Container;
  int32_t Throughput = 0;
  bool Autoscale = false;

  template <typename V>
  void Visit(V& v) {
    v("key", Key);
    v("endpoint", Endpoint);
    v("database", Database);
    v("container", Container);
    v("throughput", Throughput);
    v("autoscale", Autoscale);
  }
};

struct DatabaseRedis {
  std::string Endpoint;
  std::string Username;
  SecureString Password;
  // Redis numbers its databases and starts a connection in 0, so this is an integer where
  // DatabaseCosmosDB takes a name.
  int64_t Database = 0;
  int64_t PoolSize = 0;
  int64_t MinIdleConns = 0;
  Duration DialTimeout{0};
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
  std::string Namespace;
  bool EnableTLS = false;
  bool TLSSkipVerify = false;
  std::string AwsRegion;
  std::string AwsProfile;
  SecureString AwsAccessKeyID;
  SecureString AwsSecretAccessKey;
  bool UseIAMAuth = false;
  bool ClusterMode = false;
  int64_t BatchSize = 0;
  int64_t MaxBatchSize = 0;

  template <typename V>
  void Visit(V& v) {
    v("endpoint", Endpoint);
    v("username", Username);
    v("password", Password);
    v("database", Database);
    v("pool_size", PoolSize);
    v("min_idle_conns", MinIdleConns);
    v("dial_timeout", DialTimeout);
    v("read_timeout", ReadTimeout);
    v("write_timeout", WriteTimeout);
    v("namespace", Namespace);
    v("enable_tls", EnableTLS);
    v("tls_skip_verify", TLSSkipVerify);
    v("aws_region", AwsRegion);
    v("aws_profile", AwsProfile);
    v("aws_access_key_id", AwsAccessKeyID);
    v("aws_secret_access_key", AwsSecretAccessKey);
    v("use_iam_auth", UseIAMAuth);
    v("cluster_mode", ClusterMode);
    v("batch_size", BatchSize);
    v("max_batch_size", MaxBatchSize);
  }
};

// The settings of one key-value store (mirrors_database, refstore_database).
struct Database {
  bool DropTables = false;
  std::string Type;
  // An absent section stays distinct from one that is present with all its fields at their initial
  // values. Nothing here ties Type to the section it names, so code choosing a store by Type must
  // check that optional before reading it.
  std::optional<DatabaseLocal> Local;
  std::optional<DatabasePostgres> Postgres;
  std::optional<DatabaseDynamoDB> DynamoDB;
  std::optional<DatabaseCosmosDB> CosmosDB;
  std::optional<DatabaseRedis> Redis;

  template <typename V>
  void Visit(V& v) {
    v("drop_tables", DropTables);
    v("type", Type);
    // Passes the optional itself and not the record inside, so the visitor can tell whether the
    // section exists and can create it.
    v.Optional("local", Local);
    v.Optional("postgres", Postgres);
    v.Optional("dynamodb", DynamoDB);
    v.Optional("cosmosdb", CosmosDB);
    v.Optional("redis", Redis);
  }
};

struct BlockstoreLocal {
  std::string Path;
  bool ImportEnabled = false;
  bool ImportHidden = false;
  std::vector<std::string> AllowedExternalPrefixes;

  template <typename V>
  void Visit(V& v) {
    v("path", Path);
    v("import_enabled", ImportEnabled);
    v("import_hidden", ImportHidden);
    v("allowed_external_prefixes", AllowedExternalPrefixes);
  }
};

struct S3Credentials {
  SecureString AccessKeyID;
  SecureString SecretAccessKey;
  // Temporary AWS credentials need this token beside the key pair; long-term keys have none, so
  // empty is a normal value.
  SecureString SessionToken;

  template <typename V>
  void Visit(V& v) {
    v("access_key_id", AccessKeyID);
    v("secret_access_key", SecretAccessKey);
    v("session_token", SessionToken);
  }
};

// Offers a file, a named profile or keys given directly. The record sets no precedence among them
// and does not stop several from being filled at once.
struct S3AuthInfo {
  std::string CredentialsFile;
  std::string Profile;
  std::optional<S3Credentials> Credentials;

  template <typename V>
  void Visit(V& v) {
    v("credentials_file", CredentialsFile);
    v("profile", Profile);
    v.Optional("credentials", Credentials);
  }
};

struct S3WebIdentity {
  Duration SessionDuration{0};
  Duration SessionExpiryWindow{0};

  template <typename V>
  void Visit(V& v) {
    v("session_duration", SessionDuration);
    v("session_expiry_window", SessionExpiryWindow);
  }
};

// Its session length and endpoint are fields of their own, independent of
// S3WebIdentity::SessionDuration and BlockstoreS3::Endpoint; setting one does not change the
// other.
struct S3CredentialsVending {
  std::string RoleArn;
  Duration SessionDuration{0};
  std::string ExternalID;
  std::string Endpoint;

  template <typename V>
  void Visit(V& v) {
    v("role_arn", RoleArn);
    v("session_duration", SessionDuration);
    v("external_id", ExternalID);
    v("endpoint", Endpoint);
  }
};

struct BlockstoreS3 {
  S3AuthInfo Auth;  // merged into this level
  std::string Region;
  std::string Endpoint;
  int64_t MaxRetries = 0;
  // Path style puts the bucket name in the URL path instead of the host name, which S3-compatible
  // servers without per-bucket DNS names need.
  bool ForcePathStyle = false;
  bool DiscoverBucketRegion = false;
  bool SkipVerifyCertificateTestOnly = false;
  std::string ServerSideEncryption;
  std::string ServerSideEncryptionKmsKeyID;
  Duration PreSignedExpiry{0};
  std::string PreSignedEndpoint;
  // These three flags are phrased in the negative, so their false initialisers disable nothing.
  bool DisablePreSigned = false;
  bool DisablePreSignedUI = false;
  bool DisablePreSignedMultipart = false;
  bool ClientLogRetries = false;
  bool ClientLogRequest = false;
  std::optional<S3WebIdentity> WebIdentity;
  std::optional<S3CredentialsVending> CredentialsVending;

  template <typename V>
  void Visit(V& v) {
    // Squash takes no key: the fields of Auth appear beside "region", as "profile" and not
    // "auth.profile". A key added to S3AuthInfo must therefore not repeat one listed below.
    v.Squash(Auth);
    v("region", Region);
    v("endpoint", Endpoint);
    v("max_retries", MaxRetries);
    v("force_path_style", ForcePathStyle);
    v("discover_bucket_region", DiscoverBucketRegion);
    v("skip_verify_certificate_test_only", SkipVerifyCertificateTestOnly);
    v("server_side_encryption", ServerSideEncryption);
    v("server_side_encryption_kms_key_id", ServerSideEncryptionKmsKeyID);
    v("pre_signed_expiry", PreSignedExpiry);
    v("pre_signed_endpoint", PreSignedEndpoint);
    v("disable_pre_signed", DisablePreSigned);
    v("disable_pre_signed_ui", DisablePreSignedUI);
    v("disable_pre_signed_multipart", DisablePreSignedMultipart);
    v("client_log_retries", ClientLogRetries);
    v("client_log_request", ClientLogRequest);
    // Both remaining sections are optional, so leaving one out differs from writing it with zero
    // durations.
    v.Optional("web_identity", WebIdentity);
    v.Optional("credentials_vending", CredentialsVending);
  }
};

struct BlockstoreAzure {
  Duration TryTimeout{0};
  std::string StorageAccount;
  // Only the access key is a secret here; the account name beside it prints as written.
  SecureString StorageAccessKey;
  std::string AuthMethod;
  Duration PreSignedExpiry{0};
  bool DisablePreSigned = false;
  bool DisablePreSignedUI = false;
  bool ChinaCloud = false;
  std::string TestEndpointURL;
  std::string Domain;

  template <typename V>
  void Visit(V& v) {
    v("try_timeout", TryTimeout);
    v("storage_account", StorageAccount);
    v("storage_access_key", StorageAccessKey);
    v("auth_method", AuthMethod);
    v("pre_signed_expiry", PreSignedExpiry);
    v("disable_pre_signed", DisablePreSigned);
    v("disable_pre_signed_ui", DisablePreSignedUI);
    v("china_cloud", ChinaCloud);
    v("test_endpoint_url", TestEndpointURL);
    v("domain", Domain);
  }
};

struct BlockstoreGS {
  std::string S3Endpoint;
  std::string CredentialsFile;
  // The JSON text holds the credentials themselves and is kept as a secret, while CredentialsFile
  // is only a path. The data credentials below follow the same split.
  SecureString CredentialsJSON;
  Duration PreSignedExpiry{0};
  bool DisablePreSigned = false;
  bool DisablePreSignedUI = false;
  // A customer-supplied key is key material and so a secret; the KMS key ID only names a key held
  // elsewhere and stays a plain string.
  SecureString ServerSideEncryptionCustomerSupplied;
  std::string ServerSideEncryptionKmsKeyID;
  std::string DataCredentialsFile;
  SecureString DataCredentialsJSON;

  template <typename V>
  void Visit(V& v) {
    v("s3_endpoint", S3Endpoint);
    v("credentials_file", CredentialsFile);
    v("credentials_json", CredentialsJSON);
    v("pre_signed_expiry", PreSignedExpiry);
    v("disable_pre_signed", DisablePreSigned);
    v("disable_pre_signed_ui", DisablePreSignedUI);
    v("server_side_encryption_customer_supplied", ServerSideEncryptionCustomerSupplied);
    v("server_side_encryption_kms_key_id", ServerSideEncryptionKmsKeyID);
    v("data_credentials_file", DataCredentialsFile);
    v("data_credentials_json", DataCredentialsJSON);
  }
};

struct BlockstoreSigning {
  SecureString SecretKey;

  template <typename V>
  void Visit(V& v) {
    v("secret_key", SecretKey);
  }
};

// The object storage settings (blockstore).
struct Blockstore {
  BlockstoreSigning Signing;
  std::string Type;
  // Optional, so a prefix that was never set differs from one set to the empty text.
  std::optional<std::string> DefaultNamespacePrefix;
  std::optional<BlockstoreLocal> Local;
  std::optional<BlockstoreS3> S3;
  std::optional<BlockstoreAzure> Azure;
  std::optional<BlockstoreGS> GS;

  template <typename V>
  void Visit(V& v) {
    // Section and not Optional: the signing record is a plain member that is always present, so an
    // unset key shows up as an empty SecretKey and not as a missing record.
    v.Section("signing", Signing);
    v("type", Type);
    // Goes through the ordinary call although it is an optional, because it holds a single text
    // and not a nested record.
    v("default_namespace_prefix", DefaultNamespacePrefix);
    v.Optional("local", Local);
    v.Optional("s3", S3);
    v.Optional("azure", Azure);
    v.Optional("gs", GS);
  }
};

struct OIDCVerification {
  // The claim names come from the configuration and not from a fixed list of keys, hence a map; it
  // holds each name once and iterates in sorted order.
  std::map<std::string, std::string> ValidateIDTokenClaims;
  std::vector<std::string> DefaultInitialGroups;
  std::string InitialGroupsClaimName;
  std::string FriendlyNameClaimName;
  std::string EmailClaimName;
  bool PersistFriendlyName = false;

  template <typename V>
  void Visit(V& v) {
    v("validate_id_token_claims", ValidateIDTokenClaims);
    v("default_initial_groups", DefaultInitialGroups);
    v("initial_groups_claim_name", InitialGroupsClaimName);
    v("friendly_name_claim_name", FriendlyNameClaimName);
    v("email_claim_name", EmailClaimName);
    v("persist_friendly_name", PersistFriendlyName);
  }
};

struct CookieAuthVerification {
  OIDCVerification Claims;  // the same six keys, at this level
  std::string ExternalUserIDClaimName;
  std::string AuthSource;

  template <typename V>
  void Visit(V& v) {
    // The claim settings stand at the level of "auth_source", so "email_claim_name" is written
    // without a prefix. A key added to OIDCVerification becomes a key of this section too and must
    // not clash with the two below.
    v.Squash(Claims);
    v("external_user_id_claim_name", ExternalUserIDClaimName);
    v("auth_source", AuthSource);
  }
};

// "sha256:" and the first eight hexadecimal digits of the secret's SHA-256 digest, or "<empty>":
// enough to tell two configured credentials apart, never enough to recover one.
std::string MaskSecret(std::string_view secret);

}  // namespace vexmor::config
