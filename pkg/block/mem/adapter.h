#pragma once
// The in-memory adapter: objects, their properties and unfinished multipart uploads live in maps,
// one object space per storage id, and vanish with the process. Stored byte strings are never
// changed in place, so a stream handed out keeps reading the bytes it started with. One
// reader/writer lock guards the maps; writers hold it while they read the caller's stream.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/block/adapter.h"

namespace vexmor::block::mem {

inline const Error ErrNoDataForKey = errors::Wrap(ErrDataNotFound, "no data for key");
inline const Error ErrMultipartIDNotFound = errors::New("multipart ID not found");

class Adapter;
using AdapterOption = std::function<void(Adapter&)>;

class Adapter final : public block::Adapter {
 public:
  struct State;

  Error AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) override;
  Result<block::BlockstoreMetadata> BlockstoreMetadata(const Context& ctx) override;
  std::string BlockstoreType() const override { return "mem"; }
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
  // Bytes start..end inclusive, fewer when the object ends first, none when end < start. A
  // negative start makes reading the stream fail.
  Result<ReaderPtr> GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) override;
  Result<std::string> GetRegion(const Context& ctx, const std::string& storage_id,
                                const std::string& storage_namespace) override;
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
  std::optional<std::map<std::string, std::string>> RuntimeStats() const override { return std::nullopt; }
  Result<UploadPartResponse> UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                            const ObjectPointer& destination, const std::string& upload_id,
                                            int part_number) override;
  Result<UploadPartResponse> UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                 const ObjectPointer& destination, const std::string& upload_id,
                                                 int part_number, int64_t start, int64_t end) override;
  Result<UploadPartResponse> UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                                        const std::string& upload_id, int part_number) override;

 private:
  Adapter();
  // Stores bytes as a part of the upload found under storage_id; the caller holds the write lock.
  Result<UploadPartResponse> StorePart(const std::string& storage_id, const std::string& upload_id, int part_number,
                                       std::shared_ptr<const std::string> bytes);

  std::shared_ptr<State> state_;  // shared with walkers

  friend std::shared_ptr<Adapter> New(const Context&, const std::vector<AdapterOption>&);
};

std::shared_ptr<Adapter> New(const Context& ctx, const std::vector<AdapterOption>& options = {});

}  // namespace vexmor::block::mem
