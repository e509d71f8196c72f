#pragma once
// The S3 adapter: objects in Amazon S3 or an S3-compatible service. A storage namespace
// "s3://bucket/prefix" names a bucket and a key prefix; a full identifier may carry
// "?versionId=..." to address one version. Shared by every thread: it keeps no per-call state,
// the last seen "Server" header is replaced atomically and the client cache has its own lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/block/adapter.h"
#include "pkg/block/params/s3.h"
#include "pkg/block/s3/client_cache.h"
#include "platform/aws/sts.h"
#include "platform/metrics/metrics.h"

namespace vexmor::block::s3 {

inline const Error ErrS3 = errors::New("s3 error");
inline const Error ErrMissingETag = errors::WithCauses("s3 error: missing ETag", {ErrS3});

inline constexpr std::chrono::minutes kDefaultPreSignedExpiry{15};

// "s3_operation_duration_seconds" and "s3_operation_size_bytes" {operation, storage_id, error}.
const std::shared_ptr<metrics::HistogramVec>& OperationDuration();
const std::shared_ptr<metrics::HistogramVec>& OperationSize();
// Registers both histograms; start-up calls it once.
Error RegisterMetrics(metrics::Registry& registry);

// Builds the client configuration from the settings; credentials come from the chain of
// aws::LoadCredentials (static keys, profiles, the environment, web identity, container and
// instance metadata), renewed WebIdentity.SessionExpiryWindow before they expire. A named file or
// profile that cannot be read is an error here.
Result<ClientConfig> LoadConfig(const Context& ctx, const params::S3& settings);

class Adapter;
using AdapterOption = std::function<void(Adapter&)>;
AdapterOption WithStatsCollector(std::shared_ptr<Collector> collector);
AdapterOption WithDiscoverBucketRegion(bool discover);
AdapterOption WithPreSignedExpiry(std::chrono::nanoseconds expiry);  // zero keeps 15 minutes
AdapterOption WithDisablePreSigned(bool disable);                    // false changes nothing
AdapterOption WithDisablePreSignedUI(bool disable);
AdapterOption WithDisablePreSignedMultipart(bool disable);
AdapterOption WithServerSideEncryption(std::string value);
AdapterOption WithServerSideEncryptionKmsKeyID(std::string key_id);
AdapterOption WithPreSignedEndpoint(std::string endpoint);
// The pre-signer's clock; tests pin it.
AdapterOption WithNowFactory(std::function<Time()> now);
// The security token service of credentials vending, when vending is configured; tests stand in.
AdapterOption WithSTSClient(std::shared_ptr<aws::AssumeRoleAPIClient> client);

// Bucket and key of a qualified key: the namespace's first element is the bucket, the rest of it
// prefixes the key.
std::pair<std::string, std::string> ExtractParamsFromQK(const QualifiedKey& qk);
// The first "versionId" query value of an identifier that parses as a URL, else "".
std::string ExtractS3VersionID(const std::string& identifier);
// The session policy of vended credentials: read (and, for AccessModeReadWrite, write) access to
// the keys, a key ending in "/" standing for everything under it, which may then also be listed.
Result<std::string> buildTablePolicy(const std::string& bucket, const std::vector<std::string>& keys, AccessMode mode);
// s with the policy wildcards "$", "*" and "?" written as "${$}", "${*}" and "${?}".
std::string escapeIAMPolicyLiteral(const std::string& s);

// Whether err says the object is missing (NoSuchKey or a 404 HEAD) rather than unreachable.
bool isErrNotFound(const Error& err);

class Adapter final : public block::Adapter {
 public:
  Error AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) override;
  Result<block::BlockstoreMetadata> BlockstoreMetadata(const Context& ctx) override;
  std::string BlockstoreType() const override { return "s3"; }
  Result<CompleteMultiPartUploadResponse> CompleteMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                  const std::string& upload_id,
                                                                  const MultipartUploadCompletion& completion) override;
  Error Copy(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination) override;
  Result<CreateMultiPartUploadResponse> CreateMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                              const CreateMultiPartUploadOpts& opts) override;
  Result<bool> Exists(const Context& ctx, const ObjectPointer& obj) override;
  Result<ReaderPtr> Get(const Context& ctx, const ObjectPointer& obj) override;
  Result<PreSignedURL> GetPreSignedURL(const Context& ctx, const ObjectPointer& obj, PreSignMode mode,
                                       const std::string& filename) override;
  Result<std::string> GetPresignUploadPartURL(const Context& ctx, const ObjectPointer& obj,
                                              const std::string& upload_id, int part_number) override;
  Result<Properties> GetProperties(const Context& ctx, const ObjectPointer& obj) override;
  // Asks S3 for bytes start..end inclusive as given; S3 answers what it can serve.
  Result<ReaderPtr> GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) override;
  Result<std::string> GetRegion(const Context& ctx, const std::string& storage_id,
                                const std::string& storage_namespace) override;
  // Credentials reaching only objs (one bucket), by assuming the vending role with a session policy
  // built from them. Without a vending role: ErrOperationNotSupported.
  Result<std::map<std::string, std::string>> GetStorageCredentials(const Context& ctx,
                                                                   const std::vector<ObjectPointer>& objs,
                                                                   AccessMode mode) override;
  StorageNamespaceInfo GetStorageNamespaceInfo(const std::string& storage_id) const override;
  Result<WalkerPtr> GetWalker(const std::string& storage_id, const WalkerOptions& options) override;
  Result<ListMultipartUploadsResponse> ListMultipartUploads(const Context& ctx, const ObjectPointer& obj,
                                                            const ListMultipartUploadsOpts& opts) override;
  Result<ListPartsResponse> ListParts(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id,
                                      const ListPartsOpts& opts) override;
  Result<PutResponse> Put(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                          const PutOpts& opts) override;
  Result<std::string> ResolveIcebergURI(const std::string& storage_id, const std::string& uri) const override;
  Result<QualifiedKeyPtr> ResolveNamespace(const std::string& storage_id, const std::string& storage_namespace,
                                           const std::string& identifier, IdentifierType type) const override;
  std::optional<std::map<std::string, std::string>> RuntimeStats() const override;
  Result<UploadPartResponse> UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                            const ObjectPointer& destination, const std::string& upload_id,
                                            int part_number) override;
  Result<UploadPartResponse> UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                 const ObjectPointer& destination, const std::string& upload_id,
                                                 int part_number, int64_t start, int64_t end) override;
  Result<UploadPartResponse> UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                                        const std::string& upload_id, int part_number) override;

  ClientCache& Clients() { return *clients_; }

 private:
  explicit Adapter(std::shared_ptr<ClientCache> clients) : clients_(std::move(clients)) {}

  struct Address {
    std::string bucket;
    std::string key;
    std::string version_id;
    CommonQualifiedKey qk;
  };
  static Result<Address> extractParamsFromObj(const ObjectPointer& obj);
  // Encryption headers of writes, when configured.
  std::vector<std::pair<std::string, std::string>> EncryptionHeaders() const;
  void CaptureServer(const std::string& server);
  Result<PutResponse> managerUpload(const Context& ctx, const ObjectPointer& obj, Reader& reader, const PutOpts& opts);
  Result<UploadPartResponse> copyPart(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination,
                                      const std::string& upload_id, int part_number, const std::string& range);
  std::chrono::seconds PreSignedSeconds() const;

  std::shared_ptr<ClientCache> clients_;
  std::atomic<std::shared_ptr<const std::string>> resp_server_;  // last non-empty "Server" header
  std::string server_side_encryption_;
  std::string server_side_encryption_kms_key_id_;
  std::chrono::nanoseconds pre_signed_expiry_ = kDefaultPreSignedExpiry;
  std::string pre_signed_endpoint_;
  std::chrono::nanoseconds session_expiry_window_{0};
  bool disable_pre_signed_ = false;
  bool disable_pre_signed_ui_ = false;
  bool disable_pre_signed_multipart_ = false;
  std::function<Time()> now_factory_ = [] { return std::chrono::system_clock::now(); };
  std::optional<params::S3CredentialsVending> credentials_vending_;
  std::shared_ptr<aws::AssumeRoleAPIClient> sts_client_;

  friend Result<std::shared_ptr<Adapter>> NewAdapter(const Context&, const params::S3&,
                                                     const std::vector<AdapterOption>&);
  friend AdapterOption WithStatsCollector(std::shared_ptr<Collector>);
  friend AdapterOption WithDiscoverBucketRegion(bool);
  friend AdapterOption WithPreSignedExpiry(std::chrono::nanoseconds);
  friend AdapterOption WithDisablePreSigned(bool);
  friend AdapterOption WithDisablePreSignedUI(bool);
  friend AdapterOption WithDisablePreSignedMultipart(bool);
  friend AdapterOption WithServerSideEncryption(std::string);
  friend AdapterOption WithServerSideEncryptionKmsKeyID(std::string);
  friend AdapterOption WithPreSignedEndpoint(std::string);
  friend AdapterOption WithNowFactory(std::function<Time()>);
  friend AdapterOption WithSTSClient(std::shared_ptr<aws::AssumeRoleAPIClient>);
};

// Loads the configuration (its error returned unchanged), makes the client cache and the adapter
// with a 15-minute pre-signed lifetime, then applies the options in order.
Result<std::shared_ptr<Adapter>> NewAdapter(const Context& ctx, const params::S3& settings,
                                            const std::vector<AdapterOption>& options = {});

}  // namespace vexmor::block::s3
