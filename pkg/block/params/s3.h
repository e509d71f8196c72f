#pragma once
// Settings of the S3 storage adapter, filled from the "blockstore.s3" section. Plain values: the
// secrets are held as text here because the adapter signs with them; they never reach a log line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vexmor::block::params {

struct S3Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
};

struct S3WebIdentity {
  std::chrono::nanoseconds SessionDuration{0};
  std::chrono::nanoseconds SessionExpiryWindow{0};
};

struct S3CredentialsVending {
  std::string RoleARN;
  std::chrono::nanoseconds SessionDuration{0};
  std::string ExternalID;
  std::string Endpoint;
};

struct S3 {
  std::string Region;
  std::string Profile;
  std::string CredentialsFile;
  S3Credentials Credentials;
  int64_t MaxRetries = 0;  // attempts per request, the first included; <= 0 keeps the default
  std::string Endpoint;    // base URL of every request; empty means the AWS endpoint of the region
  bool ForcePathStyle = false;
  bool DiscoverBucketRegion = false;
  bool SkipVerifyCertificateTestOnly = false;
  std::string ServerSideEncryption;
  std::string ServerSideEncryptionKmsKeyID;
  std::chrono::nanoseconds PreSignedExpiry{0};
  std::string PreSignedEndpoint;
  bool DisablePreSigned = false;
  bool DisablePreSignedUI = false;
  bool DisablePreSignedMultipart = false;
  bool ClientLogRetries = false;
  bool ClientLogRequest = false;
  std::optional<S3WebIdentity> WebIdentity;
  std::optional<S3CredentialsVending> CredentialsVending;
  // How long a transfer may make no progress before it fails with a time-out; zero: 30 seconds.
  // Not a key of the configuration file: the service keeps the default.
  std::chrono::nanoseconds StallTimeout{0};
};

}  // namespace vexmor::block::params
