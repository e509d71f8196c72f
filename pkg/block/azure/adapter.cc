/*
 * Serves object reads, writes and metadata from Azure Blob Storage. Put, Get, GetRange, Exists and
 * GetProperties each turn an ObjectPointer into account, container and blob path, take a blob
 * client from the shared client cache and make their request on it. Put streams its body through a
 * hashing reader into staged blocks and commits them with the digest, which GetProperties later
 * returns as the ETag; Get and GetRange share Download. These operations report to one set of
 * histograms and mark the report failed on the way out. NewAdapter fills the client cache before
 * it runs the options, because one option rebuilds the cache from the existing one.
 */
#include "pkg/block/azure/adapter.h"

// Records and calls name only the fields they use; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "pkg/block/azure/copier.h"
#include "pkg/block/azure/internal.h"
#include "pkg/block/digest.h"
#include "pkg/logging/logging.h"

namespace vexmor::block::azure {

// Built on the first call and kept for the life of the process, so the histograms that are
// registered are the same ones the operations report to.
const OperationHistograms& Histograms() {
  static const OperationHistograms h = NewOperationHistograms("azure");
  return h;
}

Error RegisterMetrics(metrics::Registry& registry) {
  if (Error err = registry.Register(Histograms().duration)) return err;
  return registry.Register(Histograms().size);
}

AdapterOption WithNowFactory(std::function<Time()> now) {
  // The lambda copies now into the adapter instead of moving it, so one option value can be
  // applied to several adapters.
  return [now = std::move(now)](Adapter& a) { a.now_factory_ = now; };
}

AdapterOption WithHTTPClient(std::shared_ptr<httpclient::Doer> http) {
  return [http = std::move(http)](Adapter& a) {
    a.client_options_.http = http;
    // The cache took its options when it was built, so changing client_options_ alone would not
    // reach its clients. The new cache keeps the old one's parameters, which requires that
    // client_cache_ is already set.
    a.client_cache_ = std::make_shared<ClientCache>(a.client_cache_->Params(), a.client_options_);
  };
}

Result<std::shared_ptr<Adapter>> NewAdapter(const Context& ctx, const params::Azure& settings,
                                            const std::vector<AdapterOption>& options) {
  logging::FromContext(ctx).WithField("type", "azure").Info("initialized blockstore adapter");
  auto domain = EffectiveDomain(settings.Domain);
  if (!domain) return Fail(domain.error());
  // The copy carries the effective domain into the cache, from where GetStorageNamespaceInfo reads
  // it back; settings.Domain may differ from it.
  params::Azure effective = settings;
  effective.Domain = *domain;
  auto adapter = std::shared_ptr<Adapter>(new Adapter());
  adapter->client_cache_ = std::make_shared<ClientCache>(effective, adapter->client_options_);
  // Zero stands for "not set" and gives 15 minutes; a setting of 5 minutes is kept as it is.
  adapter->pre_signed_expiry_ =
      settings.PreSignedExpiry.count() == 0 ? kDefaultPreSignedExpiry : settings.PreSignedExpiry;
  adapter->disable_pre_signed_ = settings.DisablePreSigned;
  adapter->disable_pre_signed_ui_ = settings.DisablePreSignedUI;
  // Options run last, in order, so they override what the settings chose and find a complete
  // adapter.
  for (const auto& option : options) option(*adapter);
  return adapter;
}

namespace internal {

// The content MD5 wins over the service's own ETag: its raw bytes become hex, the form Put's
// digest takes. Without an MD5 the ETag loses its surrounding quotes and spaces, so "0x8D" in
// quotes becomes 0x8D; with neither the result is empty.
std::string calcETag(const std::optional<std::string>& content_md5, const std::optional<std::string>& etag) {
  if (content_md5) return HexEncode(*content_md5);
  if (!etag) return "";
  std::string_view s = *etag;
  while (!s.empty() && (s.front() == '"' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

// Matches without regard to case and returns the table's spelling: "hot" gives "Hot", while
// "GLACIER" gives nullopt.
std::optional<std::string> AccessTier(const std::string& storage_class) {
  static constexpr std::array<std::string_view, 16> kTiers{"Archive", "Cold", "Cool", "Hot",    "P10", "P15",
                                                           "P20",     "P30",  "P4",   "P40",    "P50", "P6",
                                                           "P60",     "P70",  "P80",  "Premium"};
  for (std::string_view tier : kTiers) {
    // Lengths must agree too, so "P4" does not match "P40". The casts are needed because tolower
    // is undefined for negative char values.
    if (std::ranges::equal(tier, storage_class, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string(tier);
    }
  }
  return std::nullopt;
}

}  // namespace internal

// Clients are built on first use, so bad credentials surface here as an error of the operation and
// not in NewAdapter.
Result<BlobClient> Adapter::blobClient(const BlobURLInfo& info) {
  auto container = client_cache_->NewContainerClient(info.StorageAccount, info.ContainerName);
  if (!container) return Fail(container.error());
  return (*container)->NewBlobClient(info.BlobPath);
}

namespace {

// Stages the blocks on the blob itself and commits them as its content, with the MD5 of the bytes
// read so that the blob's ETag is the digest of its content, as for every other adapter.
class blobWriter final : public blockWriter {
 public:
  // Keeps only a reference to the hashing reader, which must outlive the writer; Put declares the
  // reader first for that reason.
  blobWriter(BlobClient blob, const HashingReader& hashed) : blob_(std::move(blob)), hashed_(hashed) {}
  Result<CommitResult> CommitBlockList(const Context& ctx, const std::vector<std::string>& ids,
                                       const std::optional<std::string>& tier) override {
    // The sum is taken at commit and not earlier, since it covers only the bytes read up to that
    // moment.
    return blob_.CommitBlockList(ctx, ids, tier, hashed_.Md5->Sum());
  }
  Result<StageResult> StageBlock(const Context& ctx, const std::string& id, std::string_view body) override {
    return blob_.StageBlock(ctx, id, body);
  }

 private:
  BlobClient blob_;
  const HashingReader& hashed_;
};

}  // namespace

Result<PutResponse> Adapter::Put(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                                 const PutOpts& opts) {
  OperationReport report(Histograms(), "Put", obj.StorageID);
  // Records the size the caller declared, not the bytes read: a 4-byte body declared as 1000
  // counts as 1000.
  report.Size(size);
  // The lambda lets every early error return pass through the single Failed() check below.
  auto run = [&]() -> Result<PutResponse> {
    auto info = resolveBlobURLInfo(obj);
    if (!info) return Fail(info.error());
    std::optional<std::string> tier;
    if (opts.StorageClass) {
      // An unknown class leaves tier empty, so the write goes ahead without a tier and only a
      // warning tells of it.
      tier = internal::AccessTier(*opts.StorageClass);
      if (!tier) logging::FromContext(ctx).WithField("tier_type", *opts.StorageClass).Warn("Unknown Azure tier type");
    }
    auto blob = blobClient(*info);
    if (!blob) return Fail(blob.error());
    auto hashed = NewHashingReader(reader, {HashTypeMD5});
    blobWriter writer(*std::move(blob), *hashed);
    // The copier must read from hashed and not from reader, or the bytes would bypass the MD5 that
    // the commit sends.
    auto committed = copyFromReader(
        ctx, *hashed, writer,
        {.BlockSize = internal::kPutBlockSize, .Concurrency = internal::kPutConcurrency, .AccessTier = tier});
    if (!committed) return Fail(committed.error());
    return PutResponse{committed->LastModified};
  };
  auto out = run();
  if (!out) report.Failed();
  return out;
}

// Reports no metrics itself, so that a Get or GetRange counts once, under its own name.
Result<ReaderPtr> Adapter::Download(const Context& ctx, const ObjectPointer& obj, int64_t offset, int64_t count) {
  auto info = resolveBlobURLInfo(obj);
  if (!info) return Fail(info.error());
  auto blob = blobClient(*info);
  if (!blob) return Fail(blob.error());
  auto rsp = blob->Download(ctx, offset, count);
  if (!rsp) {
    // An absent blob is an ordinary answer, returned as ErrDataNotFound without a log line; other
    // failures are logged and passed on unchanged.
    if (HasErrorCode(rsp.error(), "BlobNotFound")) return Fail(ErrDataNotFound);
    logging::FromContext(ctx)
        .WithError(rsp.error())
        .Errorf("failed to get azure blob from container {} key {}", info->ContainerName, info->BlobPath);
    return Fail(rsp.error());
  }
  return ReaderPtr(*std::move(rsp));
}

Result<ReaderPtr> Adapter::Get(const Context& ctx, const ObjectPointer& obj) {
  OperationReport report(Histograms(), "Get", obj.StorageID);
  auto out = Download(ctx, obj, 0, 0);
  if (!out) report.Failed();
  return out;
}

Result<ReaderPtr> Adapter::GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) {
  OperationReport report(Histograms(), "GetRange", obj.StorageID);
  // A range that ends before it starts would read as "to the end"; it names no bytes at all.
  if (start < 0 || end < start) {
    report.Failed();
    return Fail(errors::Errorf("invalid range {}-{}", start, end));
  }
  // Both ends are included: 0-99 asks for 100 bytes from offset 0, and 5-5 for one byte.
  auto out = Download(ctx, obj, start, end - start + 1);
  if (!out) report.Failed();
  return out;
}

Result<bool> Adapter::Exists(const Context& ctx, const ObjectPointer& obj) {
  OperationReport report(Histograms(), "Exists", obj.StorageID);
  auto info = resolveBlobURLInfo(obj);
  if (!info) {
    report.Failed();
    return Fail(info.error());
  }
  auto blob = blobClient(*info);
  if (!blob) {
    report.Failed();
    return Fail(blob.error());
  }
  auto props = blob->GetProperties(ctx);
  if (!props) {
    report.Failed();
    // The caller gets a successful false for an absent blob, yet the report is already marked
    // failed, so the metrics count it as an error.
    if (HasErrorCode(props.error(), "BlobNotFound")) return false;
    return Fail(props.error());
  }
  return true;
}

Result<Properties> Adapter::GetProperties(const Context& ctx, const ObjectPointer& obj) {
  OperationReport report(Histograms(), "GetProperties", obj.StorageID);
  auto run = [&]() -> Result<Properties> {
    auto info = resolveBlobURLInfo(obj);
    if (!info) return Fail(info.error());
    auto blob = blobClient(*info);
    if (!blob) return Fail(blob.error());
    auto props = blob->GetProperties(ctx);
    if (!props) {
      // Unlike Exists, an absent blob is an error here, as there are no properties to return.
      if (HasErrorCode(props.error(), "BlobNotFound")) return Fail(ErrDataNotFound);
      return Fail(props.error());
    }
    return Properties{.StorageClass = props->AccessTier,
                      .LastModified = props->LastModified.value_or(Time{}),
                      .ETag = internal::calcETag(props->ContentMD5, props->ETag)};
  };
  auto out = run();
  if (!out) report.Failed();
  return out;
}

Result<block::BlockstoreMetadata> Adapter::BlockstoreMetadata(const Context&) {
  return block::BlockstoreMetadata{.IsProductionSafe = true, .Region = std::nullopt};
}

Error Adapter::AbortMultiPartUpload(const Context&, const ObjectPointer&, const std::string&) { return {}; }

Result<ListPartsResponse> Adapter::ListParts(const Context&, const ObjectPointer&, const std::string&,
                                             const ListPartsOpts&) {
  return Fail(ErrOperationNotSupported);
}

std::optional<std::map<std::string, std::string>> Adapter::RuntimeStats() const {
  return std::map<std::string, std::string>{};
}

Result<QualifiedKeyPtr> Adapter::ResolveNamespace(const std::string&, const std::string& storage_namespace,
                                                  const std::string& identifier, IdentifierType type) const {
  auto qk = DefaultResolveNamespace(storage_namespace, identifier, type);
  if (!qk) return Fail(qk.error());
  return QualifiedKeyPtr(std::make_shared<CommonQualifiedKey>(*std::move(qk)));
}

Result<std::string> Adapter::ResolveIcebergURI(const std::string&, const std::string& uri) const {
  return FormatIcebergURI(uri);
}

StorageNamespaceInfo Adapter::GetStorageNamespaceInfo(const std::string&) const {
  StorageNamespaceInfo info = DefaultStorageNamespaceInfo("azure");
  const std::string& domain = client_cache_->Params().Domain;
  // Anchored at the start only, so a container and path may follow the domain; both http and https
  // pass.
  info.ValidityRegex = fmt::format("^https?://[a-z0-9_-]+\\.{}", domain);
  info.ImportValidityRegex = info.ValidityRegex;
  info.Example = fmt::format("https://mystorageaccount.{}/mycontainer/", domain);
  info.PreSignSupport = !disable_pre_signed_;
  // The UI needs both switches off, while multipart follows the general switch alone.
  info.PreSignSupportUI = !disable_pre_signed_ && !disable_pre_signed_ui_;
  info.PreSignSupportMultipart = !disable_pre_signed_;
  return info;
}

}  // namespace vexmor::block::azure
