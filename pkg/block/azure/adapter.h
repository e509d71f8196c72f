#pragma once
// The Azure Blob Storage adapter. A storage namespace "https://account.domain/container/prefix"
// names an account, a container and a blob path prefix. Shared by every thread: its settings are
// fixed at construction and its client cache has its own locks.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/block/adapter.h"
#include "pkg/block/azure/client_cache.h"
#include "pkg/block/azure/url.h"
#include "pkg/block/metrics.h"
#include "pkg/block/params/azure.h"

namespace vexmor::block::azure {

inline constexpr std::chrono::minutes kDefaultPreSignedExpiry{15};

// "azure_operation_duration_seconds" and "azure_operation_size_bytes".
const OperationHistograms& Histograms();
// Registers both histograms; start-up calls it once.
Error RegisterMetrics(metrics::Registry& registry);

class Adapter;
using AdapterOption = std::function<void(Adapter&)>;
// The clock of pre-signed URLs.
AdapterOption WithNowFactory(std::function<Time()> now);
// The HTTP client of every service client (tests trust a fixture's certificate through it).
AdapterOption WithHTTPClient(std::shared_ptr<httpclient::Doer> http);

// The wait before each status request of an asynchronous copy (5 seconds).
AdapterOption WithCopyPollInterval(std::chrono::nanoseconds interval);

class Adapter final : public block::Adapter {
 public:
  // Does nothing: staged blocks of an abandoned upload stay uncommitted in the service, which
  // discards them after a week.
  Error AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) override;
  Result<block::BlockstoreMetadata> BlockstoreMetadata(const Context& ctx) override;
  std::string BlockstoreType() const override { return "azure"; }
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
  // Bytes start..end, both included.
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

  // Get and GetRange: count bytes from offset (count 0: to the end).
  Result<ReaderPtr> Download(const Context& ctx, const ObjectPointer& obj, int64_t offset, int64_t count);
  ClientCache& Clients() { return *client_cache_; }

 private:
  Adapter() = default;

  Result<PreSignedURL> getPreSignedURL(const Context& ctx, const ObjectPointer& obj,
                                       const vexmor::azure::BlobPermissions& permissions, const std::string& filename);
  Time newPreSignedTime() const;
  Result<UploadPartResponse> copyPartRange(const Context& ctx, const ObjectPointer& source,
                                           const ObjectPointer& destination, int64_t offset, int64_t count);
  Result<BlobClient> blobClient(const BlobURLInfo& info);
  Error copyBlob(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination);

  std::shared_ptr<ClientCache> client_cache_;
  std::chrono::nanoseconds pre_signed_expiry_ = kDefaultPreSignedExpiry;
  bool disable_pre_signed_ = false;
  bool disable_pre_signed_ui_ = false;
  std::function<Time()> now_factory_ = [] { return std::chrono::system_clock::now(); };
  ServiceClientOptions client_options_;
  std::chrono::nanoseconds copy_poll_interval_ = std::chrono::seconds(5);

  friend Result<std::shared_ptr<Adapter>> NewAdapter(const Context&, const params::Azure&,
                                                     const std::vector<AdapterOption>&);
  friend AdapterOption WithNowFactory(std::function<Time()>);
  friend AdapterOption WithHTTPClient(std::shared_ptr<httpclient::Doer>);
  friend AdapterOption WithCopyPollInterval(std::chrono::nanoseconds);
};

// Logs "initialized blockstore adapter" (type "azure"), checks the domain (ErrInvalidAzureDomain),
// and builds the adapter with a 15-minute pre-signed lifetime unless the settings give one; then
// applies the options in order. No client is built until first use.
Result<std::shared_ptr<Adapter>> NewAdapter(const Context& ctx, const params::Azure& settings,
                                            const std::vector<AdapterOption>& options = {});

}  // namespace vexmor::block::azure
