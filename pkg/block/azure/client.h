#pragma once
// A small client of the Azure Blob Storage REST API: the operations the adapter sends, authorised
// with Shared Key or a bearer token, their answers decoded from headers and XML. Service, container
// and blob clients are cheap handles over one shared pipeline; all are safe for concurrent use.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/block/httpwire/httpwire.h"
#include "pkg/block/walker.h"
#include "platform/azure/identity.h"
#include "platform/azure/sas.h"
#include "platform/azure/sharedkey.h"
#include "platform/context/context.h"

namespace vexmor::block::azure {

// An answer with an error status. Found with errors::As<ServiceError>.
struct ServiceError {
  int StatusCode = 0;
  std::string ErrorCode;  // "x-ms-error-code", else the XML error code
  std::string Message;
  std::string RequestID;
};
// Whether err carries a service answer with that error code.
bool HasErrorCode(const Error& err, std::string_view code);

// Reads a body to its end, failing once it is longer than limit bytes.
Result<std::string> ReadLimited(Reader& r, size_t limit);

// A bearer token for the storage service, valid at least for the next request.
using TokenSource = vexmor::azure::TokenSource;

struct BlobProperties {
  std::optional<int64_t> ContentLength;
  std::optional<std::string> ContentMD5;  // raw digest bytes
  std::optional<std::string> ETag;        // as answered, quotes included
  std::optional<Time> LastModified;
  std::optional<std::string> AccessTier;
  std::optional<std::string> CopyStatus;
  std::optional<std::string> CopyProgress;
  std::map<std::string, std::string> Metadata;  // lower-case names
};

struct CommitResult {
  std::optional<std::string> ETag;
  std::optional<Time> LastModified;
};

struct StartCopyResult {
  std::optional<std::string> CopyStatus;
  std::string CopyID;
};

struct StageResult {
  std::optional<std::string> ContentMD5;  // raw digest bytes of the staged block
};

struct ListedBlob {
  std::string Name;
  BlobProperties Properties;  // Metadata filled when asked for
};

struct ListBlobsPage {
  std::string Marker;  // the marker the page was asked with
  std::string NextMarker;
  std::vector<ListedBlob> Blobs;
};

struct Pipeline;

class BlobClient {
 public:
  BlobClient(std::shared_ptr<const Pipeline> pipeline, std::string container, std::string name);

  // The blob's URL: endpoint, container and escaped name.
  const std::string& URL() const { return url_; }
  const std::string& Name() const { return name_; }

  Result<StageResult> StageBlock(const Context& ctx, const std::string& block_id, std::string_view body,
                                 const std::string& lease_id = "") const;
  // Stages count bytes from offset of the source (count 0: to its end).
  Result<StageResult> StageBlockFromURL(const Context& ctx, const std::string& block_id, const std::string& source_url,
                                        int64_t offset, int64_t count) const;
  // content_md5 (raw digest bytes), when given, is stored as the blob's Content-MD5. With
  // if_none_match the commit succeeds only when no blob of the name exists ("If-None-Match: *"); the
  // service refuses it otherwise with the code "BlobAlreadyExists".
  Result<CommitResult> CommitBlockList(const Context& ctx, const std::vector<std::string>& ids,
                                       const std::optional<std::string>& tier = std::nullopt,
                                       const std::optional<std::string>& content_md5 = std::nullopt,
                                       bool if_none_match = false) const;
  // count 0: to the end. The answer's body streams.
  Result<std::unique_ptr<httpwire::HttpResponse>> Download(const Context& ctx, int64_t offset, int64_t count) const;
  Result<BlobProperties> GetProperties(const Context& ctx) const;
  Result<CommitResult> CopyFromURL(const Context& ctx, const std::string& source_url) const;
  Result<StartCopyResult> StartCopyFromURL(const Context& ctx, const std::string& source_url) const;
  Error AbortCopyFromURL(const Context& ctx, const std::string& copy_id) const;
  Error Delete(const Context& ctx) const;

 private:
  std::shared_ptr<const Pipeline> pipeline_;
  std::string container_;
  std::string name_;
  std::string url_;
};

class ContainerClient {
 public:
  ContainerClient(std::shared_ptr<const Pipeline> pipeline, std::string name);

  const std::string& URL() const { return url_; }
  const std::string& Name() const { return name_; }
  BlobClient NewBlobClient(std::string name) const { return BlobClient(pipeline_, name_, std::move(name)); }
  // Create Container; one that exists already fails with the code "ContainerAlreadyExists".
  Error Create(const Context& ctx) const;
  // One page of a flat listing; the marker is sent even when empty.
  Result<ListBlobsPage> ListBlobsFlat(const Context& ctx, const std::string& prefix, const std::string& marker,
                                      bool include_metadata) const;

 private:
  std::shared_ptr<const Pipeline> pipeline_;
  std::string name_;
  std::string url_;
};

struct ServiceClientOptions {
  std::shared_ptr<httpclient::Doer> http;  // null: a pooled client of httpwire
  // The limit of one attempt of a call whose answer does not stream; zero (or less): no limit per
  // attempt, only the caller's context bounds the call.
  std::chrono::nanoseconds try_timeout{0};
};

class ServiceClient {
 public:
  // endpoint: "https://account.domain" or a test endpoint ("http://127.0.0.1:port/account").
  // Exactly one of shared_key and token is used: the key when present.
  ServiceClient(std::string endpoint, std::optional<vexmor::azure::SharedKeyCredential> shared_key, TokenSource token,
                ServiceClientOptions options);

  const std::string& URL() const;
  std::shared_ptr<ContainerClient> NewContainerClient(std::string name) const;
  // Get User Delegation Key; needs a token credential.
  Result<vexmor::azure::UserDelegationKey> GetUserDelegationKey(const Context& ctx, Time start, Time expiry) const;

 private:
  std::shared_ptr<const Pipeline> pipeline_;
};

}  // namespace vexmor::block::azure
