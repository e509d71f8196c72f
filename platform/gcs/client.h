#pragma once
// A Google Cloud Storage client over the JSON API, on the system's one HTTP client layer: object
// attributes, ranged reads, streamed uploads (one request for small objects, a resumable session
// in 8 MiB chunks for large ones), server-side copies (rewrite), compositions, deletions, listings
// and V4 signed URLs. Customer-supplied encryption keys travel in the x-goog-encryption-* headers
// of the requests that need them. Safe for concurrent use; a Writer or an ObjectIterator is not.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/gcs/auth.h"
#include "platform/gcs/signed_url.h"
#include "platform/httpclient/http.h"

namespace vexmor::gcs {

// The service answered 404 for an object: tested by identity, whatever the wrapping.
inline const Error ErrObjectNotExist = errors::New("storage: object doesn't exist");
// Any other answer that is not a success; the error's text holds the status and the service's
// message.
inline const Error ErrServiceError = errors::New("storage: service error");
// A conditional request whose condition did not hold (412); it is a service error too.
inline const Error ErrPreconditionFailed = errors::New("storage: precondition failed");
inline const Error ErrInvalidEncryptionKey = errors::New("storage: an encryption key must be 32 bytes");
inline const Error ErrNoComposeSources = errors::New("storage: at least one source object must be specified");

// The attributes of an object, or of a common prefix in a delimited listing (Prefix set, the rest
// empty).
struct ObjectAttrs {
  std::string Bucket;
  std::string Name;
  std::string Prefix;
  std::string ETag;  // as the service reports it
  std::string MD5;   // raw digest bytes; empty when the service reports none (composed objects)
  int64_t Size = 0;
  Time Created{};
  Time Updated{};
  std::string CustomerKeySHA256;  // base64, as reported; empty for objects without a customer key
  std::string KMSKeyName;
  // Custom contexts, key to value; absent when the object has no contexts.
  std::optional<std::map<std::string, std::string>> Contexts;
  // Custom metadata, key to value.
  std::map<std::string, std::string> Metadata;
};

// A customer-supplied AES-256 key: its 32 raw bytes. Requests with a key of another length fail
// with ErrInvalidEncryptionKey before anything is sent.
using EncryptionKey = std::optional<std::string>;

// How failed requests are tried again, as Google's own client libraries do: after an answer 408,
// 429 or 5xx or a failed connection, with exponential back-off and full jitter (each wait is drawn
// from [0, the current limit), the limit growing by Multiplier up to Max). Reads, listings and the
// steps of a resumable session are always retried; uploads, copies, compositions and deletions only
// when they carry a precondition (IfGenerationMatch), since repeating an unconditional write can
// overwrite a newer object that another writer stored in between. No wait ends after the caller's
// deadline or MaxElapsed after the first attempt; the last answer or failure is then returned.
struct RetryOptions {
  std::chrono::milliseconds Initial{1000};
  std::chrono::milliseconds Max{30000};
  double Multiplier = 2.0;
  std::chrono::milliseconds MaxElapsed{std::chrono::minutes(10)};
  // Retry unconditional writes too: for owners that never write one name from two places, where a
  // repeated write stores the same bytes again.
  bool AlwaysRetryWrites = false;
  // The clock and the wait; tests replace them. Sleep returns early (true) when ctx ends.
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<bool(const Context& ctx, std::chrono::nanoseconds)> Sleep;
};

struct ClientOptions {
  // Scheme and authority of the service; the JSON API lives under it, signed URLs name its host.
  std::string Endpoint = "https://storage.googleapis.com";
  TokenSourcePtr Tokens;  // NoAuth() when null
  // The account that signs URLs when the caller names none; absent: such URLs fail. Without a
  // private key (an account known by its e-mail only, as on a Google host), the IAM credentials
  // service signs for it (signBlob), authorized by Tokens.
  std::optional<ServiceAccount> Signer;
  std::shared_ptr<httpclient::Doer> HTTP;  // the default pooled client when null
  // Chunk of a resumable upload; objects up to this size go in one request. A multiple of 256 KiB.
  size_t UploadChunkSize = 8 * 1024 * 1024;
  RetryOptions Retry;
  // The IAM credentials service that signs URLs (signBlob) when the signer has no private key.
  std::string IAMEndpoint = "https://iamcredentials.googleapis.com";
};

struct WriterOptions {
  EncryptionKey Key;
  std::string KMSKeyName;  // empty: the bucket's default encryption
  // Custom metadata stored with the object (a small object then goes up as a multipart upload,
  // metadata and data in one request).
  std::map<std::string, std::string> Metadata;
  // Store only when the object's generation is this one; 0: only when no object of the name
  // exists. Otherwise the upload fails with ErrPreconditionFailed and nothing is stored.
  std::optional<int64_t> IfGenerationMatch;
};

// Streams one object up. Nothing is stored until Close succeeds: a writer dropped without Close,
// or whose Write failed, leaves no object.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
  virtual Result<ObjectAttrs> Close() = 0;
};

struct ListQuery {
  std::string Prefix;
  std::string Delimiter;
  std::string StartOffset;  // names from it on, itself included
  // The attributes to ask for, as JSON API field names ("name", "etag", "md5Hash", "size",
  // "updated"); empty asks for all.
  std::vector<std::string> Fields;
  // Entries per page; 0 leaves it to the service (at most 1000).
  int PageSize = 0;
};

// Objects of a listing in the service's order (ascending names), page by page as they are needed.
class ObjectIterator {
 public:
  virtual ~ObjectIterator() = default;
  // The next entry; absent at the end of the listing.
  virtual Result<std::optional<ObjectAttrs>> Next() = 0;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ObjectAttrs> Attrs(const Context& ctx, const std::string& bucket, const std::string& object,
                            const EncryptionKey& key = std::nullopt);
  // length bytes from offset; a negative length reads to the end. The body streams as it is read.
  Result<std::shared_ptr<httpclient::BodyReader>> NewRangeReader(const Context& ctx, const std::string& bucket,
                                                                 const std::string& object, int64_t offset,
                                                                 int64_t length, const EncryptionKey& key);
  Result<std::unique_ptr<Writer>> NewWriter(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const WriterOptions& options);
  // Server-side copy, run to completion (several calls for large objects).
  Result<ObjectAttrs> Copy(const Context& ctx, const std::string& src_bucket, const std::string& src_object,
                           const EncryptionKey& src_key, const std::string& dst_bucket, const std::string& dst_object,
                           const WriterOptions& dst);
  // Composes up to 32 sources of bucket, in order, into target.
  Result<ObjectAttrs> Compose(const Context& ctx, const std::string& bucket, const std::string& target,
                              const std::vector<std::string>& sources, const WriterOptions& options);
  Error Delete(const Context& ctx, const std::string& bucket, const std::string& object);
  std::unique_ptr<ObjectIterator> List(const Context& ctx, const std::string& bucket, ListQuery query);
  // A V4 signed URL for the service's host. Without an access id and key in opts the client's own
  // service account signs.
  Result<std::string> SignedURL(const Context& ctx, const std::string& bucket, const std::string& object,
                                SignedURLOptions opts, Time now);
  // Ends the client's use by its owner. Kept connections close with the client itself, so nothing
  // can fail here; the call exists so that owners release a client the same way whatever it holds.
  Error Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The client's options from a key file or key JSON (a service account, whose key also signs URLs),
// else from the file that GOOGLE_APPLICATION_CREDENTIALS names. STORAGE_EMULATOR_HOST ("host:port"
// or a URL) replaces the endpoint, and with it requests may go without credentials; without it
// and without credentials the options fail ("could not find default credentials").
Result<ClientOptions> OptionsFromCredentials(const std::string& credentials_file, const std::string& credentials_json);

}  // namespace vexmor::gcs
