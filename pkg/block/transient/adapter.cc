/*
 * Answers block-storage calls without keeping anything between them. Incoming data is drained, and
 * hashed where a part needs an ETag; outgoing data comes from a RandomReader sized by Get or
 * GetRange. Object pointers and upload ids are ignored, so calls need no particular order and an
 * upload can be completed without having been created. Calls that would need a real listing or a
 * signed URL fail with ErrOperationNotSupported.
 */
#include "pkg/block/transient/adapter.h"

#include <algorithm>

#include "pkg/block/digest.h"
#include "pkg/block/random.h"

namespace vexmor::block::transient {

namespace {

// `remaining` fresh random bytes, drawn as they are read.
class RandomReader final : public Reader {
 public:
  // remaining must not be negative: Read turns it into an unsigned length, where -1 would become a
  // huge count. Get passes a positive constant and GetRange rejects end < start first.
  explicit RandomReader(int64_t remaining) : remaining_(remaining) {}
  Result<size_t> Read(std::span<char> buf) override {
    // With 5 bytes remaining and a buffer of 4, successive reads give 4, 1 and then 0, which marks
    // the end.
    auto n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
    if (Error err = RandomBytes(buf.first(n))) return Fail(err);
    // Deducted after the bytes are filled, so a failed draw leaves the count as it was.
    remaining_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t remaining_;
};

}  // namespace

Result<PutResponse> Adapter::Put(const Context&, const ObjectPointer&, int64_t, Reader& reader, const PutOpts&) {
  // The sink accepts each chunk and drops it; the copy runs the reader to its end and passes on a
  // read error.
  auto read = CopyTo(reader, [](std::string_view) { return Error(); });
  if (!read) return Fail(read.error());
  return PutResponse{};
}

Result<ReaderPtr> Adapter::Get(const Context&, const ObjectPointer&) {
  return ReaderPtr(std::make_unique<RandomReader>(kObjectSize));
}

Result<ReaderPtr> Adapter::GetRange(const Context&, const ObjectPointer&, int64_t start, int64_t end) {
  // Equal bounds pass and give an empty stream; 10 to 9 fails here, before a negative length
  // reaches RandomReader.
  if (end < start) return Fail(ErrUnexpectedEOF);
  return ReaderPtr(std::make_unique<RandomReader>(end - start));
}

Result<bool> Adapter::Exists(const Context&, const ObjectPointer&) { return true; }

Result<Properties> Adapter::GetProperties(const Context&, const ObjectPointer&) { return Properties{}; }

Error Adapter::Copy(const Context&, const ObjectPointer&, const ObjectPointer&) { return {}; }

Result<CreateMultiPartUploadResponse> Adapter::CreateMultiPartUpload(const Context&, const ObjectPointer&,
                                                                     const CreateMultiPartUploadOpts&) {
  return CreateMultiPartUploadResponse{NewUploadID(), {}};
}

Result<UploadPartResponse> Adapter::UploadPart(const Context&, const ObjectPointer&, int64_t, Reader& reader,
                                               const std::string&, int) {
  // Hashing consumes the reader, so no separate drain is needed as in Put. The declared size is
  // not compared with what was read.
  auto etag = HexDigestOf(reader, HashAlgorithm::kSHA256);
  if (!etag) return Fail(etag.error());
  return UploadPartResponse{*etag, {}};
}

Result<UploadPartResponse> Adapter::UploadCopyPart(const Context&, const ObjectPointer&, const ObjectPointer&,
                                                   const std::string&, int) {
  return UploadPartResponse{Sha256Hex(""), {}};
}

Result<UploadPartResponse> Adapter::UploadCopyPartRange(const Context&, const ObjectPointer&, const ObjectPointer&,
                                                        const std::string&, int, int64_t start, int64_t end) {
  // The bounds are checked as in GetRange although no bytes move, so a reversed range fails in
  // both calls.
  if (end < start) return Fail(ErrUnexpectedEOF);
  return UploadPartResponse{Sha256Hex(""), {}};
}

Result<CompleteMultiPartUploadResponse> Adapter::CompleteMultiPartUpload(const Context&, const ObjectPointer&,
                                                                         const std::string&,
                                                                         const MultipartUploadCompletion&) {
  // The parts were not kept, so a random buffer takes the object's place: the ETag is unrelated to
  // the parts and the length is 1024 whatever was uploaded.
  std::string bytes(kCompletedUploadSize, '\0');
  if (Error err = RandomBytes(bytes)) return Fail(err);
  CompleteMultiPartUploadResponse response;
  response.ETag = Sha256Hex(bytes);
  response.ContentLength = static_cast<int64_t>(kCompletedUploadSize);
  return response;
}

Error Adapter::AbortMultiPartUpload(const Context&, const ObjectPointer&, const std::string&) { return {}; }

Result<block::BlockstoreMetadata> Adapter::BlockstoreMetadata(const Context&) {
  return block::BlockstoreMetadata{false, std::nullopt};
}

StorageNamespaceInfo Adapter::GetStorageNamespaceInfo(const std::string&) const {
  auto info = DefaultStorageNamespaceInfo("transient");
  // Both flags agree with the methods below, where signing and walking are refused.
  info.PreSignSupport = false;
  info.ImportSupport = false;
  return info;
}

Result<QualifiedKeyPtr> Adapter::ResolveNamespace(const std::string&, const std::string& storage_namespace,
                                                  const std::string& identifier, IdentifierType type) const {
  auto key = DefaultResolveNamespace(storage_namespace, identifier, type);
  if (!key) return Fail(key.error());
  return QualifiedKeyPtr(std::make_shared<CommonQualifiedKey>(std::move(*key)));
}

Result<std::string> Adapter::ResolveIcebergURI(const std::string&, const std::string& uri) const { return uri; }

Result<WalkerPtr> Adapter::GetWalker(const std::string&, const WalkerOptions&) {
  return Fail(ErrOperationNotSupported);
}

Result<PreSignedURL> Adapter::GetPreSignedURL(const Context&, const ObjectPointer&, PreSignMode, const std::string&) {
  return Fail(ErrOperationNotSupported);
}

Result<std::string> Adapter::GetPresignUploadPartURL(const Context&, const ObjectPointer&, const std::string&, int) {
  return Fail(ErrOperationNotSupported);
}

Result<ListPartsResponse> Adapter::ListParts(const Context&, const ObjectPointer&, const std::string&,
                                             const ListPartsOpts&) {
  return Fail(ErrOperationNotSupported);
}

}  // namespace vexmor::block::transient
