/*
 * Declares the storage-free implementation of the block-store interface and the two sizes its
 * made-up answers use. Some methods answer with fixed or random data, some first read the caller's
 * Reader to its end, some work on the strings they are given, and the rest refuse with
 * ErrOperationNotSupported. A caller cannot learn from one call what an earlier one did, since no
 * upload id, key or byte count is recorded.
 */
#pragma once
// An adapter that stores nothing: writes are read and discarded, every object exists, and reads
// return random bytes. It lets the rest of the system run without storage. Stateless, so one
// instance serves any number of threads.

#include "pkg/block/adapter.h"

namespace vexmor::block::transient {

inline constexpr int64_t kObjectSize = 1 << 20;       // bytes a Get returns
inline constexpr size_t kCompletedUploadSize = 1024;  // random bytes behind a completed upload's ETag

// The base is written block::Adapter because the plain name here means this class.
class Adapter final : public block::Adapter {
 public:
  Error AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) override;
  // The method hides the type of the same name within the class, hence block:: in the return type.
  Result<block::BlockstoreMetadata> BlockstoreMetadata(const Context& ctx) override;
  // GetStorageNamespaceInfo passes the same word to DefaultStorageNamespaceInfo, so change both
  // together.
  std::string BlockstoreType() const override { return "transient"; }
  // Neither upload_id nor completion is looked at, so an unknown id or an empty part list also
  // succeeds.
  Result<CompleteMultiPartUploadResponse> CompleteMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                  const std::string& upload_id,
                                                                  const MultipartUploadCompletion& completion) override;
  Error Copy(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination) override;
  // The id is handed out but not remembered; later part calls accept any string.
  Result<CreateMultiPartUploadResponse> CreateMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                              const CreateMultiPartUploadOpts& opts) override;
  Result<bool> Exists(const Context& ctx, const ObjectPointer& obj) override;
  Result<ReaderPtr> Get(const Context& ctx, const ObjectPointer& obj) override;
  Result<PreSignedURL> GetPreSignedURL(const Context& ctx, const ObjectPointer& obj, PreSignMode mode,
                                       const std::string& filename) override;
  Result<std::string> GetPresignUploadPartURL(const Context& ctx, const ObjectPointer& obj,
                                              const std::string& upload_id, int part_number) override;
  // Returns default-built properties, so the ETag bears no relation to the one a completed upload
  // reported.
  Result<Properties> GetProperties(const Context& ctx, const ObjectPointer& obj) override;
  // end - start random bytes (not end - start + 1); a negative length is ErrUnexpectedEOF.
  Result<ReaderPtr> GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) override;
  StorageNamespaceInfo GetStorageNamespaceInfo(const std::string& storage_id) const override;
  Result<WalkerPtr> GetWalker(const std::string& storage_id, const WalkerOptions& options) override;
  Result<ListPartsResponse> ListParts(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id,
                                      const ListPartsOpts& opts) override;
  // size is ignored; a caller may pass -1 and the reader is still run to its end.
  Result<PutResponse> Put(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                          const PutOpts& opts) override;
  Result<std::string> ResolveIcebergURI(const std::string& storage_id, const std::string& uri) const override;
  Result<QualifiedKeyPtr> ResolveNamespace(const std::string& storage_id, const std::string& storage_namespace,
                                           const std::string& identifier, IdentifierType type) const override;
  std::optional<std::map<std::string, std::string>> RuntimeStats() const override { return std::nullopt; }
  // No source bytes are read, so the ETag is the same whatever the source object holds.
  Result<UploadPartResponse> UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                            const ObjectPointer& destination, const std::string& upload_id,
                                            int part_number) override;
  Result<UploadPartResponse> UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                 const ObjectPointer& destination, const std::string& upload_id,
                                                 int part_number, int64_t start, int64_t end) override;
  // The ETag is the hex SHA-256 of the bytes read, so equal parts get equal ETags under any part
  // number.
  Result<UploadPartResponse> UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                                        const std::string& upload_id, int part_number) override;
};

}  // namespace vexmor::block::transient
