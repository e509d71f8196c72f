#pragma once
// A small S3 client for one region: the requests the adapter sends, signed with Signature V4,
// their answers decoded from headers and XML. Safe for concurrent use; holds no mutable state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/block/adapter.h"
#include "pkg/block/s3/http.h"
#include "platform/aws/credentials.h"
#include "platform/aws/sigv4.h"
#include "platform/context/context.h"

namespace vexmor::block::s3 {

// An S3 answer with an error status. Found with errors::As<ServiceError>.
struct ServiceError {
  int StatusCode = 0;
  std::string Code;  // the XML error code, or for an answer without body the status text without spaces
  std::string Message;
  std::string RequestID;
  std::string BucketRegion;  // "X-Amz-Bucket-Region" when the answer carried one
};

// Credentials as the client signs with them; `CanExpire`/`Expires` describe temporary ones.
using SigningCredentials = aws::ExpiringCredentials;

// The loaded configuration every client of the adapter is made from.
struct ClientConfig {
  std::string Region;  // empty: "us-east-1" is signed for, as AWS answers there for global calls
  std::string Endpoint;
  bool ForcePathStyle = false;
  int MaxAttempts = 3;
  bool SkipVerify = false;
  // No byte moved for this long fails the transfer (NewHTTPClient).
  std::chrono::nanoseconds StallTimeout = kDefaultStallTimeout;
  bool LogRetries = false;
  bool LogRequest = false;
  // The credential chain (aws::LoadCredentials), shared with the STS client of the adapter.
  aws::ProviderPtr Credentials;
  // The pooled HTTP client that the clients of every region share; null: each client makes its own
  // (NewHTTPClient(SkipVerify, StallTimeout)).
  std::shared_ptr<httpclient::Doer> HTTP;
  // Longest answer document (a listing, an error) read whole; a longer one fails the call. Objects
  // are streamed and not bound by it. A client whose endpoint is not the operator's sets it, since
  // such a peer may declare or stream any length.
  size_t MaxAnswerBytes = SIZE_MAX;
};

struct ObjectInfo {
  std::optional<int64_t> ContentLength;
  std::optional<Time> LastModified;
  std::string ETag;  // as answered, quotes included
  std::string StorageClass;
  std::map<std::string, std::string> Headers;
};

struct GetObjectOutput {
  ObjectInfo Info;
  std::unique_ptr<HttpResponse> Body;
};

struct WriteOutput {
  std::string ETag;
  std::optional<Time> Date;  // the answer's "Date" header
  std::string Server;        // the answer's "Server" header
  std::map<std::string, std::string> Headers;
};

struct ListedObject {
  std::string Key;
  std::string ETag;
  std::optional<Time> LastModified;
  std::optional<int64_t> Size;
  std::string VersionId;
  bool IsLatest = false;
};

struct ListOutput {
  std::vector<ListedObject> Objects;
  std::vector<std::string> CommonPrefixes;  // of a listing with a delimiter
  bool IsTruncated = false;
  std::string NextContinuationToken;
  std::string NextKeyMarker;
  std::string NextVersionIdMarker;
};

// One page of ListObjectsV2. Empty members are not sent; no MaxKeys leaves the page size to the
// service.
struct ListV2Input {
  std::string Prefix;
  std::string Delimiter;
  std::string StartAfter;
  std::string ContinuationToken;
  std::optional<int32_t> MaxKeys;
};

// A key that DeleteObjects could not delete, as the answer names it.
struct DeleteObjectsError {
  std::string Key;
  std::string Code;
  std::string Message;
};

struct PartsOutput {
  std::vector<MultipartPart> Parts;
  std::optional<std::string> NextPartNumberMarker;
  std::optional<bool> IsTruncated;
};

struct UploadsOutput {
  std::vector<MultipartUploadRecord> Uploads;
  std::optional<std::string> NextUploadIdMarker;
  std::optional<std::string> NextKeyMarker;
  std::optional<bool> IsTruncated;
  std::optional<int32_t> MaxUploads;
};

class Client {
 public:
  Client(std::shared_ptr<const ClientConfig> config, std::string region);

  const std::string& Region() const { return region_; }
  const ClientConfig& Config() const { return *config_; }

  Result<ObjectInfo> HeadObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                const std::string& version_id) const;
  Result<GetObjectOutput> GetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                    const std::string& version_id, const std::string& range) const;
  // body_length bytes of body; headers are the extra request headers (storage class, encryption).
  Result<WriteOutput> PutObject(const Context& ctx, const std::string& bucket, const std::string& key, Reader& body,
                                int64_t body_length,
                                const std::vector<std::pair<std::string, std::string>>& headers) const;
  Result<WriteOutput> CopyObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& copy_source,
                                 const std::vector<std::pair<std::string, std::string>>& headers) const;
  Result<std::pair<std::string, std::map<std::string, std::string>>> CreateMultipartUpload(
      const Context& ctx, const std::string& bucket, const std::string& key,
      const std::vector<std::pair<std::string, std::string>>& headers) const;
  Result<WriteOutput> UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& upload_id, int part_number, Reader& body, int64_t body_length,
                                 const std::vector<std::pair<std::string, std::string>>& headers) const;
  Result<WriteOutput> UploadPartCopy(const Context& ctx, const std::string& bucket, const std::string& key,
                                     const std::string& upload_id, int part_number, const std::string& copy_source,
                                     const std::string& range) const;
  Result<WriteOutput> CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                              const std::string& upload_id,
                                              const std::vector<std::pair<int, std::string>>& parts) const;
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                             const std::string& upload_id) const;
  Result<PartsOutput> ListParts(const Context& ctx, const std::string& bucket, const std::string& key,
                                const std::string& upload_id, std::optional<int32_t> max_parts,
                                const std::optional<std::string>& part_number_marker) const;
  Result<UploadsOutput> ListMultipartUploads(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                             std::optional<int32_t> max_uploads,
                                             const std::optional<std::string>& upload_id_marker,
                                             const std::optional<std::string>& key_marker) const;
  Result<ListOutput> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                   const std::string& start_after, const std::string& continuation_token) const;
  Result<ListOutput> ListObjectsV2(const Context& ctx, const std::string& bucket, const ListV2Input& input) const;
  Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) const;
  // One request for all keys (at most 1000, the service's limit); the per-key failures of the
  // answer, in its order. Fails as a whole only when the request does.
  Result<std::vector<DeleteObjectsError>> DeleteObjects(const Context& ctx, const std::string& bucket,
                                                        const std::vector<std::string>& keys) const;
  Result<ListOutput> ListObjectVersions(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                        const std::string& key_marker, const std::string& version_id_marker) const;
  // The versioning status ("Enabled", "Suspended" or "").
  Result<std::string> GetBucketVersioning(const Context& ctx, const std::string& bucket) const;
  // The bucket's region from "X-Amz-Bucket-Region", also on failed answers that carry it.
  Result<std::string> GetBucketRegion(const Context& ctx, const std::string& bucket) const;

  struct Presigned {
    std::string URL;
    SigningCredentials Credentials;  // what signed it, for the caller's expiry bookkeeping
  };
  // A URL for method on the object, valid for `expires`, with extra query parameters signed in.
  // base_endpoint replaces the client's endpoint when not empty.
  Result<Presigned> Presign(const Context& ctx, const std::string& method, const std::string& bucket,
                            const std::string& key, const aws::Pairs& query, std::chrono::seconds expires,
                            const std::string& base_endpoint) const;

 private:
  struct Call {
    std::string op;
    std::string method;
    std::string bucket;
    std::string key;  // empty for bucket operations
    aws::Pairs query;
    std::vector<std::pair<std::string, std::string>> headers;
    Reader* body = nullptr;
    int64_t body_length = 0;
    std::optional<std::string> body_bytes;
  };
  // Sends the call, retrying replayable ones; answers with an error status become ServiceError.
  Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, const Call& call) const;
  Result<std::string> DoForBody(const Context& ctx, const Call& call) const;
  Result<SigningCredentials> Credentials(const Context& ctx) const;

  std::shared_ptr<const ClientConfig> config_;
  std::string region_;
  std::shared_ptr<httpclient::Doer> http_;
};

using httpwire::ParseHTTPTime;

}  // namespace vexmor::block::s3
