// The Azure Blob Storage driver over the system's Azure client: one container a bucket. Account
// and key come from AZURE_STORAGE_ACCOUNT and AZURE_STORAGE_KEY (without a key, the default
// credential chain); AZURE_STORAGE_DOMAIN names another service domain, and with
// AZURE_STORAGE_IS_LOCAL_EMULATOR the service is reached as AZURE_STORAGE_PROTOCOL://domain/account.
// SSL_CERT_FILE adds certificate authorities besides the system's.

#include "pkg/block/params/azure.h"

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "deltorn/blob/cloud.h"
#include "pkg/block/azure/client.h"
#include "pkg/block/azure/client_cache.h"
#include "platform/httpclient/client.h"
#include "platform/text/text.h"

namespace deltorn::blob {

namespace errors = vexmor::errors;
namespace azure = vexmor::block::azure;

namespace {

// getenv returns null for an unset variable, which cannot be turned into a std::string. Unset and
// empty variables therefore look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A missing container counts as a missing object too, so reading from a container that does not
// exist gives ErrNotFound and Exists answers false.
bool NotFound(const Error& e) {
  return azure::HasErrorCode(e, "BlobNotFound") || azure::HasErrorCode(e, "ContainerNotFound");
}

// Holds nothing but a constant pointer to the container client and makes a blob client for each
// call, so concurrent calls share no changing state of the bucket itself.
class AzureBucket final : public Bucket {
 public:
  explicit AzureBucket(std::shared_ptr<azure::ContainerClient> container) : container_(std::move(container)) {}

  Result<ReaderPtr> NewReader(const Context& ctx, const std::string& key) override {
    auto rsp = container_->NewBlobClient(key).Download(ctx, 0, 0);
    if (!rsp) {
      // WithCode keeps the service's message and adds the portable code, so callers can test for
      // ErrNotFound without knowing Azure's error names.
      if (NotFound(rsp.error())) return vexmor::Fail(WithCode(rsp.error(), ErrNotFound));
      return vexmor::Fail(rsp.error());
    }
    return ReaderPtr(*std::move(rsp));
  }

  Error Write(const Context& ctx, const std::string& key, Reader& data, const WriterOptions& options) override {
    // The hook runs first: if it fails, data has not been read and no request has been sent.
    auto upload = ApplyBeforeWrite(options);
    if (!upload) return upload.error();
    // The body is collected in memory before anything is uploaded, so a failing reader ends the
    // write with nothing staged. The memory needed grows with the object.
    auto body = vexmor::block::ReadAll(data);
    if (!body) return body.error();
    const auto blob = container_->NewBlobClient(key);
    std::vector<std::string> ids;
    // An empty body stages no block. The commit below then sends an empty list, which creates a
    // blob of length zero.
    if (!body->empty()) {
      // A block id of this write alone: two writers of one name never commit each other's block.
      thread_local std::mt19937_64 rng{std::random_device{}()};
      // Two 64-bit numbers padded to 16 hex digits each always give 32 characters, hence Base64
      // ids of equal length. Azure requires the block ids of one blob to have the same length, so
      // dropping the padding would break that.
      ids.push_back(vexmor::text::Base64Encode(fmt::format("{:016x}{:016x}", rng(), rng())));
      // A staged block is not visible to readers until it is committed. A failure here leaves an
      // existing blob of this name as it was.
      auto staged = blob.StageBlock(ctx, ids.back(), *body);
      if (!staged) return staged.error();
    }
    // The create-only condition goes with the commit because that is the step that makes the blob
    // appear. A separate existence check beforehand would leave a gap in which another writer
    // could commit.
    auto committed = blob.CommitBlockList(ctx, ids, std::nullopt, std::nullopt, upload->IfNotExists);
    if (!committed) {
      const Error& e = committed.error();
      const auto* se = errors::As<azure::ServiceError>(e);
      // Status 409 or 412 means "already exists" only when the caller asked for IfNotExists. For a
      // plain overwrite the same status is some other conflict and is returned unchanged.
      if (upload->IfNotExists && se != nullptr &&
          (se->ErrorCode == "BlobAlreadyExists" || se->StatusCode == 409 || se->StatusCode == 412)) {
        return WithCode(e, ErrFailedPrecondition);
      }
      return e;
    }
    return {};
  }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    auto props = container_->NewBlobClient(key).GetProperties(ctx);
    if (props) return true;
    const auto* se = errors::As<azure::ServiceError>(props.error());
    // The properties request is a HEAD, whose reply has no body, so a bare 404 status is accepted
    // as well as the named codes. Other failures stay errors, so an outage is not mistaken for
    // absence.
    if (NotFound(props.error()) || (se != nullptr && se->StatusCode == 404)) return false;
    return vexmor::Fail(props.error());
  }

  Result<ListPage> List(const Context& ctx, const std::string& prefix, const std::string& page_token, int) override {
    auto page = container_->ListBlobsFlat(ctx, prefix, page_token, false);
    if (!page) return vexmor::Fail(page.error());
    ListPage out;
    for (auto& b : page->Blobs) {
      // A missing modification time becomes the clock's epoch. A missing or negative length
      // becomes 0; without the clamp, -1 would turn into a huge value when cast to unsigned.
      out.Objects.push_back({std::move(b.Name),
                             b.Properties.LastModified.value_or(std::chrono::system_clock::time_point()),
                             static_cast<uint64_t>(std::max<int64_t>(0, b.Properties.ContentLength.value_or(0)))});
    }
    // The token is the service's own marker, handed back unchanged on the next call, and not a
    // key. An empty marker means the last page, so no token is set.
    if (!page->NextMarker.empty()) out.NextPageToken = page->NextMarker;
    return out;
  }

 private:
  const std::shared_ptr<azure::ContainerClient> container_;
};

class AzureOpener final : public BucketURLOpener {
 public:
  Result<BucketPtr> OpenBucketURL(const Context&, const vexmor::httpclient::URL& url) override {
    // Parameters the driver does not understand are refused rather than ignored. The message uses
    // the redacted form of the URL.
    if (!url.raw_query.empty()) {
      return vexmor::Fail(errors::Errorf("open bucket {}: azblob URLs take no query parameters", url.Redacted()));
    }
    vexmor::block::params::Azure settings;
    settings.StorageAccount = Env("AZURE_STORAGE_ACCOUNT");
    settings.StorageAccessKey = Env("AZURE_STORAGE_KEY");
    if (settings.StorageAccount.empty()) {
      return vexmor::Fail(errors::New("open azblob bucket: AZURE_STORAGE_ACCOUNT is not set"));
    }
    const std::string domain = Env("AZURE_STORAGE_DOMAIN");
    // Only the exact values "true" and "1" select the emulator; "TRUE" or "yes" takes the normal
    // branch, where the domain is handed over as a setting instead of being built into an
    // endpoint. The protocol defaults to https.
    if (const std::string emulator = Env("AZURE_STORAGE_IS_LOCAL_EMULATOR"); emulator == "true" || emulator == "1") {
      const std::string protocol = Env("AZURE_STORAGE_PROTOCOL").empty() ? "https" : Env("AZURE_STORAGE_PROTOCOL");
      settings.TestEndpointURL = fmt::format("{}://{}/{}", protocol, domain, settings.StorageAccount);
    } else {
      settings.Domain = domain;
    }
    azure::ServiceClientOptions options;
    vexmor::httpclient::ClientOptions http;
    http.follow_redirects = false;
    http.ca_file = Env("SSL_CERT_FILE");
    options.http = vexmor::httpclient::NewClient(std::move(http));
    auto service = azure::BuildAzureServiceClient(settings, options);
    if (!service) return vexmor::Fail(service.error());
    return BucketPtr(std::make_shared<AzureBucket>((*service)->NewContainerClient(url.host)));
  }
};

}  // namespace

std::shared_ptr<BucketURLOpener> NewAzureURLOpener() { return std::make_shared<AzureOpener>(); }

}  // namespace deltorn::blob
