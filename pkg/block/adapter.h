#pragma once
// The one interface through which the system reaches object storage, and the records that cross
// it. One adapter instance serves every thread of the process, so every implementation is safe for
// concurrent use.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/block/errors.h"
#include "pkg/block/namespace.h"
#include "pkg/block/reader.h"
#include "pkg/block/walker.h"
#include "platform/context/context.h"

namespace vexmor::block {

// HTTP header set: name to values.
using Header = std::map<std::string, std::vector<std::string>>;

struct ObjectPointer {
  std::string StorageID;         // which of several configured storages
  std::string StorageNamespace;  // the repository's storage namespace URI
  std::string Identifier;        // key relative to the namespace, or a full URI
  block::IdentifierType IdentifierType = IdentifierTypeUnknown;
};

struct PutOpts {
  std::optional<std::string> StorageClass;
};

struct PutResponse {
  std::optional<Time> ModTime;
  // ModTime when present, else the current time.
  Time GetMtime() const;
};
// As PutResponse::GetMtime, for a response that may be absent.
Time GetMtime(const PutResponse* response);

struct Properties {
  std::optional<std::string> StorageClass;
  Time LastModified{};
  std::string ETag;
};

struct BlockstoreMetadata {
  bool IsProductionSafe = false;
  std::optional<std::string> Region;
};

struct CreateMultiPartUploadOpts {
  std::optional<std::string> StorageClass;
  bool Presigned = false;
};

struct CreateMultiPartUploadResponse {
  std::string UploadID;
  Header ServerSideHeader;
};

struct UploadPartResponse {
  std::string ETag;
  Header ServerSideHeader;
};

struct MultipartPart {
  std::string ETag;
  int PartNumber = 0;
  Time LastModified{};
  int64_t Size = 0;
};

struct MultipartUploadCompletion {
  std::vector<MultipartPart> Part;  // as the client lists them
};

struct CompleteMultiPartUploadResponse {
  std::string ETag;
  std::optional<Time> MTime;
  int64_t ContentLength = 0;
  Header ServerSideHeader;
};

struct ListPartsOpts {
  std::optional<int32_t> MaxParts;
  std::optional<std::string> PartNumberMarker;
};

struct ListPartsResponse {
  std::vector<MultipartPart> Parts;
  std::optional<std::string> NextPartNumberMarker;
  bool IsTruncated = false;
};

struct ListMultipartUploadsOpts {
  std::optional<int32_t> MaxUploads;
  std::optional<std::string> UploadIDMarker;
  std::optional<std::string> KeyMarker;
};

// One unfinished upload, in the form object stores answer it; every field may be absent.
struct MultipartUploadRecord {
  struct Principal {
    std::optional<std::string> DisplayName;
    std::optional<std::string> ID;
  };
  std::optional<std::string> ChecksumAlgorithm;
  std::optional<std::string> ChecksumType;
  std::optional<Time> Initiated;
  std::optional<Principal> Initiator;
  std::optional<std::string> Key;
  std::optional<Principal> Owner;
  std::optional<std::string> StorageClass;
  std::optional<std::string> UploadId;
};

struct ListMultipartUploadsResponse {
  std::vector<MultipartUploadRecord> Uploads;
  std::optional<std::string> NextUploadIDMarker;
  std::optional<std::string> NextKeyMarker;
  bool IsTruncated = false;
  std::optional<int32_t> MaxUploads;
};

enum PreSignMode : int32_t { PreSignModeRead = 0, PreSignModeWrite = 1 };
enum AccessMode : int { AccessModeRead = 0, AccessModeReadWrite = 1 };

struct StorageNamespaceInfo {
  std::string ValidityRegex;  // a namespace of this adapter must match it
  std::string Example;
  std::string DefaultNamespacePrefix;
  bool PreSignSupport = false;
  bool PreSignSupportUI = false;
  bool PreSignSupportMultipart = false;
  bool ImportSupport = false;
  std::string ImportValidityRegex;  // an import source must match it
};

// The starting point of every adapter's namespace info, for the type name t.
StorageNamespaceInfo DefaultStorageNamespaceInfo(std::string_view t);

struct PreSignedURL {
  std::string URL;
  Time Expiry{};
};

// Contract shared by every adapter:
// - An operation the adapter does not offer fails with ErrOperationNotSupported (maybe wrapped).
// - Exists of a missing object answers false without error; Get, GetRange and GetProperties of a
//   missing object fail with an error that is, or wraps, ErrDataNotFound.
// - Upload ids and ETags are opaque text; ETags are lower-case hex digests without quotes.
// - Operations that reach a remote service pass ctx to it; local adapters ignore it.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // Discards the stored parts of an unfinished multipart upload.
  virtual Error AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) = 0;
  virtual Result<block::BlockstoreMetadata> BlockstoreMetadata(const Context& ctx) = 0;
  // "local", "s3", "mem", "transient", "azure" or "gs".
  virtual std::string BlockstoreType() const = 0;
  // Assembles the uploaded parts into the object.
  virtual Result<CompleteMultiPartUploadResponse> CompleteMultiPartUpload(
      const Context& ctx, const ObjectPointer& obj, const std::string& upload_id,
      const MultipartUploadCompletion& completion) = 0;
  virtual Error Copy(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination) = 0;
  virtual Result<CreateMultiPartUploadResponse> CreateMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                      const CreateMultiPartUploadOpts& opts) = 0;
  // True when the object exists; false without error when it does not; an error only when the
  // question cannot be answered.
  virtual Result<bool> Exists(const Context& ctx, const ObjectPointer& obj) = 0;
  // The whole object as a stream, released when the stream is destroyed.
  virtual Result<ReaderPtr> Get(const Context& ctx, const ObjectPointer& obj) = 0;
  // A URL through which a client reads or writes the object directly. `filename` (maybe empty)
  // names the download.
  virtual Result<PreSignedURL> GetPreSignedURL(const Context& ctx, const ObjectPointer& obj, PreSignMode mode,
                                               const std::string& filename) = 0;
  virtual Result<std::string> GetPresignUploadPartURL(const Context& ctx, const ObjectPointer& obj,
                                                      const std::string& upload_id, int part_number) = 0;
  virtual Result<Properties> GetProperties(const Context& ctx, const ObjectPointer& obj) = 0;
  // A byte range of the object; each adapter states how it reads the bounds.
  virtual Result<ReaderPtr> GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) = 0;
  // Fails with ErrOperationNotSupported unless the adapter knows its storage's region.
  virtual Result<std::string> GetRegion(const Context& ctx, const std::string& storage_id,
                                        const std::string& storage_namespace);
  // Fails with ErrOperationNotSupported unless the adapter vends credentials.
  virtual Result<std::map<std::string, std::string>> GetStorageCredentials(const Context& ctx,
                                                                           const std::vector<ObjectPointer>& objs,
                                                                           AccessMode mode);
  virtual StorageNamespaceInfo GetStorageNamespaceInfo(const std::string& storage_id) const = 0;
  virtual Result<WalkerPtr> GetWalker(const std::string& storage_id, const WalkerOptions& options) = 0;
  // Fails with ErrOperationNotSupported unless the adapter can list unfinished uploads.
  virtual Result<ListMultipartUploadsResponse> ListMultipartUploads(const Context& ctx, const ObjectPointer& obj,
                                                                    const ListMultipartUploadsOpts& opts);
  virtual Result<ListPartsResponse> ListParts(const Context& ctx, const ObjectPointer& obj,
                                              const std::string& upload_id, const ListPartsOpts& opts) = 0;
  // Stores the whole stream as the object, replacing an earlier one. size is -1 when unknown.
  virtual Result<PutResponse> Put(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                                  const PutOpts& opts) = 0;
  // The URI in the form an Iceberg catalog expects.
  virtual Result<std::string> ResolveIcebergURI(const std::string& storage_id, const std::string& uri) const = 0;
  virtual Result<QualifiedKeyPtr> ResolveNamespace(const std::string& storage_id, const std::string& storage_namespace,
                                                   const std::string& identifier, IdentifierType type) const = 0;
  // Run-time facts for diagnostics; absent when the adapter has none.
  virtual std::optional<std::map<std::string, std::string>> RuntimeStats() const = 0;
  // Stores a whole existing object as one part of an upload.
  virtual Result<UploadPartResponse> UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                                    const ObjectPointer& destination, const std::string& upload_id,
                                                    int part_number) = 0;
  virtual Result<UploadPartResponse> UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                         const ObjectPointer& destination, const std::string& upload_id,
                                                         int part_number, int64_t start, int64_t end) = 0;
  // Stores the stream as one part and returns its ETag.
  virtual Result<UploadPartResponse> UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t size,
                                                Reader& reader, const std::string& upload_id, int part_number) = 0;
};

using AdapterPtr = std::shared_ptr<Adapter>;

}  // namespace vexmor::block
