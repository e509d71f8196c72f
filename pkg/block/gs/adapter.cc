/*
 * Resolves object pointers to bucket and object names and performs single-object reads, writes,
 * copies and metadata lookups through the Cloud Storage client. The object operations open a
 * metrics report before resolving the pointer, so an address that cannot be resolved is reported
 * under its operation too. Get and GetRange share readRange, which picks the decryption key before
 * opening the stream, while Put goes through upload. Settings are applied by option functions
 * inside NewAdapter, and the operations afterwards only read them.
 */
#include "pkg/block/gs/adapter.h"

#include <fmt/format.h>

#include "pkg/block/digest.h"
#include "pkg/block/gs/internal.h"
#include "pkg/logging/logging.h"

namespace vexmor::block::gs {

// ---- metrics ----

const OperationHistograms& Histograms() {
  // Built on first use and kept for the life of the process; a function-local static is
  // initialized thread-safely, so concurrent first callers get the same histograms.
  static const OperationHistograms h = NewOperationHistograms("gs");
  return h;
}

const std::shared_ptr<metrics::HistogramVec>& OperationDuration() { return Histograms().duration; }
const std::shared_ptr<metrics::HistogramVec>& OperationSize() { return Histograms().size; }

Error RegisterMetrics(metrics::Registry& registry) {
  if (Error err = registry.Register(OperationDuration())) return err;
  return registry.Register(OperationSize());
}

// ---- construction ----

AdapterOption WithPreSignedExpiry(std::chrono::nanoseconds expiry) {
  return [expiry](Adapter& a) { a.preSignedExpiry_ = expiry == expiry.zero() ? kDefaultPreSignedExpiry : expiry; };
}
AdapterOption WithDisablePreSigned(bool disable) {
  return [disable](Adapter& a) {
    if (disable) a.disablePreSigned_ = true;
  };
}
AdapterOption WithDisablePreSignedUI(bool disable) {
  return [disable](Adapter& a) {
    if (disable) a.disablePreSignedUI_ = true;
  };
}
AdapterOption WithServerSideEncryptionCustomerSupplied(std::string key) {
  return [key](Adapter& a) { a.ServerSideEncryptionCustomerSupplied_ = key; };
}
AdapterOption WithServerSideEncryptionKmsKeyID(std::string key_id) {
  return [key_id](Adapter& a) { a.ServerSideEncryptionKmsKeyID_ = key_id; };
}
AdapterOption WithNowFactory(std::function<Time()> now) {
  return [now](Adapter& a) { a.nowFactory_ = now; };
}

std::shared_ptr<Adapter> NewAdapter(ClientPtr client, const std::vector<AdapterOption>& options) {
  // The constructor is private and open to this friend but not to std::make_shared, hence the
  // plain new. Options run in list order, so the later of two assignments to one field wins.
  std::shared_ptr<Adapter> adapter(new Adapter(std::move(client)));
  for (const auto& option : options) option(*adapter);
  return adapter;
}

Error Adapter::Close() { return client_->Close(); }

// ---- shared helpers ----

namespace internal {

BodyStream::~BodyStream() {
  if (body_) body_->Close();
}

Result<size_t> BodyStream::Read(std::span<char> buf) {
  // Without a body the stream reads as empty: zero bytes and no error.
  if (!body_) return size_t{0};
  return body_->Read(buf.data(), buf.size());
}

std::string PartName(const std::string& upload_id, int part_number) {
  // Padding makes name order match part order: ".part_00002" sorts before ".part_00010", where an
  // unpadded 2 would sort after 10. This holds up to part 99999.
  return fmt::format("{}.part_{:05d}", upload_id, part_number);
}

std::string MarkerName(const std::string& upload_id) { return upload_id + ".multipart"; }

std::string PartETag(const gcs::ObjectAttrs& attrs) { return HexEncode(attrs.MD5); }

}  // namespace internal

Result<std::pair<std::string, std::string>> Adapter::extractParamsFromObj(const ObjectPointer& obj) const {
  auto qk = ResolveNamespace(obj.StorageID, obj.StorageNamespace, obj.Identifier, obj.IdentifierType);
  if (!qk) return Fail(qk.error());
  const std::string ns = (*qk)->GetStorageNamespace();
  // The namespace is a bucket with an optional prefix: "bucket/prefix" and key "a/b" split at the
  // first slash into bucket "bucket" and object "prefix/a/b". Without a slash the key alone is the
  // object name.
  const auto slash = ns.find('/');
  if (slash == std::string::npos) return std::pair{ns, (*qk)->GetKey()};
  const std::string rest = ns.substr(slash + 1);
  // An empty prefix must not add a separator, or the name would begin with a slash and address a
  // different object.
  return std::pair{ns.substr(0, slash), rest.empty() ? (*qk)->GetKey() : rest + "/" + (*qk)->GetKey()};
}

gcs::WriterOptions Adapter::WriteOptions() const {
  return gcs::WriterOptions{.Key = ServerSideEncryptionCustomerSupplied_,
                            .KMSKeyName = ServerSideEncryptionKmsKeyID_,
                            .Metadata = {},
                            .IfGenerationMatch = {}};
}

gcs::EncryptionKey Adapter::withReadHandle(const Context& ctx, const std::string& bucket,
                                           const std::string& object) const {
  // This costs one metadata request ahead of the read or copy. A failed lookup is only logged and
  // yields no key; the caller's own request still goes ahead and decides the outcome.
  auto attrs = client_->Attrs(ctx, bucket, object);
  const auto log = logging::FromContext(ctx);
  if (!attrs) {
    log.WithError(attrs.error()).Debug("get object attrs");
    return std::nullopt;
  }
  log.Debug("object has attribute customerKeySHA256 means it is encrypted by Customer-Supplied key: " +
            attrs->CustomerKeySHA256);
  // A stored key hash shows that the object was written with a customer key. Cloud Storage refuses
  // a key sent for an object that has none, so testing the hash lets one adapter read both kinds.
  if (ServerSideEncryptionCustomerSupplied_ && !attrs->CustomerKeySHA256.empty()) {
    return ServerSideEncryptionCustomerSupplied_;
  }
  return std::nullopt;
}

// ---- object operations ----

Result<PutResponse> Adapter::upload(const Context& ctx, const std::string& bucket, const std::string& object,
                                    Reader& reader, const char* copy_failure, const char* close_failure) {
  // Failing to open the writer, read the source or write the bytes all share the copy label; only
  // a failed Close carries the other.
  auto writer = client_->NewWriter(ctx, bucket, object, WriteOptions());
  if (!writer) return Fail(errors::Wrap(writer.error(), copy_failure));
  // A failed copy drops the writer unclosed, so no object is stored.
  auto copied = CopyTo(reader, [&](std::string_view bytes) { return (*writer)->Write(bytes); });
  if (!copied) return Fail(errors::Wrap(copied.error(), copy_failure));
  // Close completes the upload, so ignoring its result would report success for an object that was
  // never stored.
  auto closed = (*writer)->Close();
  if (!closed) return Fail(errors::Wrap(closed.error(), close_failure));
  return PutResponse{};
}

Result<PutResponse> Adapter::Put(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                                 const PutOpts&) {
  internal::Report report("Put", obj.StorageID);
  // The declared size feeds the report only; the bytes stored are whatever the reader yields.
  report.Size(size);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  auto put = upload(ctx, params->first, params->second, reader, "io.Copy", "writer.Close");
  if (!put) return report.Fail(put.error());
  return put;
}

Result<ReaderPtr> Adapter::readRange(const Context& ctx, const ObjectPointer& obj, int64_t offset, int64_t length,
                                     const char* operation) {
  // The report lives until this function returns, so time the caller spends draining the stream
  // falls outside it.
  internal::Report report(operation, obj.StorageID);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  const auto& [bucket, object] = *params;
  const gcs::EncryptionKey key = withReadHandle(ctx, bucket, object);
  auto body = client_->NewRangeReader(ctx, bucket, object, offset, length, key);
  if (!body) {
    if (errors::Is(body.error(), gcs::ErrObjectNotExist)) return report.Fail(ErrDataNotFound);
    logging::FromContext(ctx).WithError(body.error()).Errorf("failed to get object bucket {} key {}", bucket, object);
    return report.Fail(body.error());
  }
  return ReaderPtr(std::make_unique<internal::BodyStream>(*std::move(body)));
}

Result<ReaderPtr> Adapter::Get(const Context& ctx, const ObjectPointer& obj) {
  return readRange(ctx, obj, 0, -1, "Get");
}

Result<ReaderPtr> Adapter::GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) {
  // Both ends are inclusive, hence the + 1: start 3 and end 5 ask for 3 bytes, start 4 and end 3
  // for none.
  return readRange(ctx, obj, start, end - start + 1, "GetRange");
}

Result<bool> Adapter::Exists(const Context& ctx, const ObjectPointer& obj) {
  internal::Report report("Exists", obj.StorageID);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  auto attrs = client_->Attrs(ctx, params->first, params->second);
  if (!attrs) {
    // A missing object also marks the report as failed, though the caller gets a plain false and
    // no error.
    report.Failed();
    if (errors::Is(attrs.error(), gcs::ErrObjectNotExist)) return false;
    return Fail(attrs.error());
  }
  return true;
}

Result<Properties> Adapter::GetProperties(const Context& ctx, const ObjectPointer& obj) {
  internal::Report report("GetProperties", obj.StorageID);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  auto attrs = client_->Attrs(ctx, params->first, params->second);
  if (!attrs) {
    if (errors::Is(attrs.error(), gcs::ErrObjectNotExist)) return report.Fail(ErrDataNotFound);
    return report.Fail(attrs.error());
  }
  return Properties{.StorageClass = std::nullopt, .LastModified = attrs->Updated, .ETag = internal::PartETag(*attrs)};
}

Error Adapter::Copy(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination) {
  internal::Report report("Copy", source.StorageID);
  auto dst = extractParamsFromObj(destination);
  if (!dst) return report.Fail(errors::Wrap(dst.error(), "resolve destination")).error();
  auto src = extractParamsFromObj(source);
  if (!src) return report.Fail(errors::Wrap(src.error(), "resolve source")).error();
  // This key decrypts the source, while WriteOptions governs the destination, so a plain source
  // becomes an encrypted copy when a customer key is configured.
  const gcs::EncryptionKey key = withReadHandle(ctx, src->first, src->second);
  auto copied = client_->Copy(ctx, src->first, src->second, key, dst->first, dst->second, WriteOptions());
  if (!copied) return report.Fail(errors::Wrap(copied.error(), "copy")).error();
  return {};
}

// ---- namespaces and answers without the service ----

Result<QualifiedKeyPtr> Adapter::ResolveNamespace(const std::string&, const std::string& storage_namespace,
                                                  const std::string& identifier, IdentifierType type) const {
  auto qk = DefaultResolveNamespace(storage_namespace, identifier, type);
  if (!qk) return Fail(qk.error());
  if (qk->StorageType != StorageTypeGS) {
    return Fail(errors::WithCauses(fmt::format("expected storage type gs: {}", ErrInvalidAddress.Message()),
                                   {ErrInvalidAddress}));
  }
  return QualifiedKeyPtr(std::make_shared<CommonQualifiedKey>(*std::move(qk)));
}

StorageNamespaceInfo Adapter::GetStorageNamespaceInfo(const std::string&) const {
  StorageNamespaceInfo info = DefaultStorageNamespaceInfo("gs");
  // Both flags are cleared, then granted again from the switches. Disabling only the UI leaves
  // multipart signing on, because that follows PreSignSupport.
  info.PreSignSupportUI = false;
  info.PreSignSupportMultipart = false;
  if (disablePreSigned_) info.PreSignSupport = false;
  if (!disablePreSignedUI_ && !disablePreSigned_) info.PreSignSupportUI = true;
  if (info.PreSignSupport) info.PreSignSupportMultipart = true;
  return info;
}

Result<block::BlockstoreMetadata> Adapter::BlockstoreMetadata(const Context&) {
  // The block:: qualifier is needed because inside the class the bare name means this method, not
  // the struct.
  return block::BlockstoreMetadata{.IsProductionSafe = true, .Region = std::nullopt};
}

std::optional<std::map<std::string, std::string>> Adapter::RuntimeStats() const { return std::nullopt; }

Result<std::string> Adapter::ResolveIcebergURI(const std::string&, const std::string& uri) const { return uri; }

}  // namespace vexmor::block::gs
