#pragma once
// The Google Cloud Storage adapter. A storage namespace "gs://bucket/prefix" names a bucket and an
// object-name prefix. Multipart uploads are built from ordinary objects beside the target (a
// ".multipart" marker and ".part_NNNNN" objects) and completed by server-side composition, at most
// 32 sources per call, as a tree when there are more parts. Shared by every thread: the adapter is
// read-only after construction and the client is safe for concurrent use.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/block/adapter.h"
#include "platform/gcs/client.h"
#include "platform/metrics/metrics.h"

namespace vexmor::block::gs {

inline const Error ErrPartListMismatch = errors::New("multipart part list mismatch");
inline const Error ErrMismatchPartName = errors::New("mismatch part name");
inline const Error ErrMismatchPartETag = errors::New("mismatch part ETag");
inline const Error ErrMaximumMultipartObjectReached = errors::New("maximum multipart object reached");
inline const Error ErrMissingTargetAttributes = errors::New("missing target attributes");
inline const Error ErrInvalidPartName = errors::New("invalid part name");
inline const Error ErrPreSignedURLWithCustomerKey = errors::New(
    "currently PreSignedURL with Customer-supplied encryption key is not supported because the key in the config "
    "file must be exposed to user");

inline constexpr std::chrono::minutes kDefaultPreSignedExpiry{15};
// Sources of one server-side composition.
inline constexpr size_t kMaxComposeSources = 32;

// "gs_operation_duration_seconds" and "gs_operation_size_bytes" {operation, storage_id, error}.
const std::shared_ptr<metrics::HistogramVec>& OperationDuration();
const std::shared_ptr<metrics::HistogramVec>& OperationSize();
// Registers both histograms; start-up calls it once.
Error RegisterMetrics(metrics::Registry& registry);

using Client = gcs::Client;
using ClientPtr = std::shared_ptr<gcs::Client>;

// Composes the named sources, in order, into target and returns the target's attributes.
using ComposeFunc =
    std::function<Result<gcs::ObjectAttrs>(const std::string& target, const std::vector<std::string>& sources)>;

// Composes parts, in order, into target: while more than 32 names remain, each chunk of 32 is
// composed (in parallel, one task per chunk) into "<first name>_<level>"; a last chunk of one
// name, or one short enough to fit beside the level's names within 32, is carried over as it is.
// Returns what composeFunc returns for the target, or the first failure of a level.
Result<std::optional<gcs::ObjectAttrs>> ComposeAll(const std::string& target, const std::vector<std::string>& parts,
                                                   const ComposeFunc& composeFunc);

// The part number of a part object's name ("<upload>.part_00042" is 42).
Result<int> extractPartNumber(const std::string& name);

class Adapter;
using AdapterOption = std::function<void(Adapter&)>;
AdapterOption WithPreSignedExpiry(std::chrono::nanoseconds expiry);  // zero keeps 15 minutes
AdapterOption WithDisablePreSigned(bool disable);                    // false changes nothing
AdapterOption WithDisablePreSignedUI(bool disable);
AdapterOption WithServerSideEncryptionCustomerSupplied(std::string key);
AdapterOption WithServerSideEncryptionKmsKeyID(std::string key_id);
// The pre-signer's clock; tests pin it.
AdapterOption WithNowFactory(std::function<Time()> now);

class Adapter final : public block::Adapter {
 public:
  // Multipart upload objects are deleted as they are consumed; see multipart.cc.
  Error AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) override;
  Result<block::BlockstoreMetadata> BlockstoreMetadata(const Context& ctx) override;
  std::string BlockstoreType() const override { return "gs"; }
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
  // end - start + 1 bytes from start; a negative count (end two or more below start) reads to the
  // end of the object.
  Result<ReaderPtr> GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) override;
  StorageNamespaceInfo GetStorageNamespaceInfo(const std::string& storage_id) const override;
  Result<WalkerPtr> GetWalker(const std::string& storage_id, const WalkerOptions& options) override;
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

  // Closes the client. Not an operation of the interface.
  Error Close();

  // Bucket and object name of a pointer.
  Result<std::pair<std::string, std::string>> extractParamsFromObj(const ObjectPointer& obj) const;

 private:
  explicit Adapter(ClientPtr client) : client_(std::move(client)) {}

  // The options of objects the adapter writes: its customer key and KMS key, when configured.
  gcs::WriterOptions WriteOptions() const;
  // The key to read an existing object with: the configured customer key when the object was
  // written with a customer key, else none.
  gcs::EncryptionKey withReadHandle(const Context& ctx, const std::string& bucket, const std::string& object) const;
  Result<ReaderPtr> readRange(const Context& ctx, const ObjectPointer& obj, int64_t offset, int64_t length,
                              const char* operation);
  Result<PutResponse> upload(const Context& ctx, const std::string& bucket, const std::string& object, Reader& reader,
                             const char* copy_failure, const char* close_failure);
  Result<UploadPartResponse> partETag(const Context& ctx, const std::string& bucket, const std::string& part);
  struct PartList;
  Result<PartList> listMultipartUploadParts(const Context& ctx, const std::string& bucket, const std::string& upload_id,
                                            std::optional<int32_t> max_parts,
                                            std::optional<std::string> part_number_marker);
  Result<std::vector<std::string>> getPartNamesWithValidation(const Context& ctx, const std::string& bucket,
                                                              const std::string& upload_id,
                                                              const MultipartUploadCompletion& completion);
  Result<gcs::ObjectAttrs> composeMultipartUploadParts(const Context& ctx, const std::string& bucket,
                                                       const std::string& upload_id,
                                                       const std::vector<std::string>& part_names);
  Result<PreSignedURL> sign(const Context& ctx, const std::string& bucket, const std::string& object,
                            const std::string& method, std::vector<std::pair<std::string, std::string>> query);

  const ClientPtr client_;
  std::chrono::nanoseconds preSignedExpiry_ = kDefaultPreSignedExpiry;
  bool disablePreSigned_ = false;
  bool disablePreSignedUI_ = false;
  std::optional<std::string> ServerSideEncryptionCustomerSupplied_;
  std::string ServerSideEncryptionKmsKeyID_;
  std::function<Time()> nowFactory_ = [] { return std::chrono::system_clock::now(); };
  // Signing identity and key of pre-signed URLs; no option sets them, so the client's own service
  // account signs.
  std::string presignedGoogleAccessID_;
  std::string presignedPrivateKey_;

  friend std::shared_ptr<Adapter> NewAdapter(ClientPtr, const std::vector<AdapterOption>&);
  friend AdapterOption WithPreSignedExpiry(std::chrono::nanoseconds);
  friend AdapterOption WithDisablePreSigned(bool);
  friend AdapterOption WithDisablePreSignedUI(bool);
  friend AdapterOption WithServerSideEncryptionCustomerSupplied(std::string);
  friend AdapterOption WithServerSideEncryptionKmsKeyID(std::string);
  friend AdapterOption WithNowFactory(std::function<Time()>);
};

// A new adapter over client with a 15-minute pre-signed lifetime and the system clock, the options
// applied in order. Cannot fail.
std::shared_ptr<Adapter> NewAdapter(ClientPtr client, const std::vector<AdapterOption>& options = {});

}  // namespace vexmor::block::gs
