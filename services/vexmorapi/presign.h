#pragma once
// Uploads whose bytes go straight to object storage through pre-signed addresses that the vexmor
// server hands out: one PUT for a small object, parts sent concurrently for a large one (completed,
// or aborted on failure), and objects composed from sent parts and parts copied from an existing
// object. The server only links what was stored.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"
#include "services/vexmorapi/client_upload.h"
#include "services/vexmorapi/source.h"

namespace vexmor::vexmorapi {

inline const Error ErrFailedToProcessRequest = errors::New("vexmor failed to process request");
inline const Error ErrTooManyParts = errors::Wrap(ErrFailedToProcessRequest, "too many parts");
inline const Error ErrUploadPartCopyFailed = errors::Wrap(ErrFailedToProcessRequest, "upload part copy failed");
inline const Error ErrMissingETag = errors::Wrap(ErrFailedToProcessRequest, "missing ETag");
inline const Error ErrMultipartRequiresPresign =
    errors::Wrap(ErrFailedToProcessRequest, "multipart upload requires presign mode");

inline constexpr int64_t kMultipartPartSize = 5 * 1024 * 1024;
inline constexpr int64_t kMaxMultipartParts = 10000;
inline constexpr int kDefaultUploadConcurrency = 5;

// Byte offsets, both inclusive.
struct Range {
  int64_t Start = 0;
  int64_t End = 0;
  // "bytes=<Start>-<End>"
  std::string String() const;
};

// One side of an upload with copy. Size is read from the destination only.
struct ObjectParams {
  std::string Repository{};
  std::string Branch{};
  std::string Path{};
  std::string ContentType{};
  std::optional<vexmorapi::Metadata> Metadata{};
  std::vector<Range> Ranges{};
  int64_t Size = 0;
};

enum class MultipartPartUploadType { kUpload = 0, kCopy = 1 };

struct MultipartPartUploadOperation {
  MultipartPartUploadType Type = MultipartPartUploadType::kUpload;
  vexmorapi::Range Range{};
  int TypeIndex = 0;  // the range's index in its own list
  int PartIndex = 0;  // the part's place in the new object, from 0
};

// The settings of an upload.
struct PreSignUploader {
  int Concurrency = kDefaultUploadConcurrency;
  // Sends the bytes to the pre-signed addresses.
  std::shared_ptr<httpclient::Doer> HTTPClient;
  std::shared_ptr<api::apigen::ClientWithResponsesInterface> Client;
  bool MultipartSupport = false;
  // Limit of the abort of a failed multipart upload; not positive: 30 s.
  std::chrono::nanoseconds MultipartAbortTimeout{0};

  // Sends stream (its size found by seeking to its end) to path of branch: as one PUT, or as a
  // multipart upload when multipart is allowed, the object has at least kMultipartPartSize bytes
  // and stream can also be read at offsets (ReaderAt). Returns the linked object's record.
  Result<api::apigen::ObjectStats> Upload(const Context& ctx, std::string_view repository, std::string_view branch,
                                          std::string_view path, ReadSeeker& stream, std::string_view content_type,
                                          const std::optional<Metadata>& metadata) const;
  // Composes dst from dst.Ranges sent from source and src.Ranges copied from the object src names;
  // a range names the same offsets in the new and the source object.
  Result<api::apigen::ObjectStats> UploadMultipartCopy(const Context& ctx, std::shared_ptr<const ReaderAt> source,
                                                       const ObjectParams& src, const ObjectParams& dst) const;
};

PreSignUploader NewPreSignUploader(std::shared_ptr<httpclient::Doer> http_client,
                                   std::shared_ptr<api::apigen::ClientWithResponsesInterface> client,
                                   bool multipart_support, std::chrono::nanoseconds abort_timeout);

// PreSignUploader.Upload, started over with a new address each time linking loses a race
// (ErrConflict), until it links or fails otherwise.
Result<api::apigen::ObjectStats> ClientUploadPreSign(const Context& ctx,
                                                     std::shared_ptr<api::apigen::ClientWithResponsesInterface> client,
                                                     std::shared_ptr<httpclient::Doer> http_client,
                                                     std::string_view repository, std::string_view branch,
                                                     std::string_view path, const std::optional<Metadata>& metadata,
                                                     std::string_view content_type, ReadSeeker& stream,
                                                     bool multipart_support, std::chrono::nanoseconds abort_timeout);

// UploadMultipartCopy, or ErrMultipartRequiresPresign without presign (nothing is sent). A conflict
// is returned, not retried.
Result<api::apigen::ObjectStats> ClientMultipartUploadWithCopy(
    const Context& ctx, std::shared_ptr<api::apigen::ClientWithResponsesInterface> client,
    std::shared_ptr<httpclient::Doer> http_client, std::shared_ptr<const ReaderAt> source, bool presign,
    std::chrono::nanoseconds abort_timeout, const ObjectParams& src, const ObjectParams& dst);

// The part size of a multipart upload of size bytes: kMultipartPartSize, or more when that would
// make over kMaxMultipartParts parts.
int64_t MultipartPartSize(int64_t size);

// The parts of an upload with copy in the new object's order (by Start; PartIndex set).
std::vector<MultipartPartUploadOperation> OrderMultipartParts(const std::vector<Range>& uploads,
                                                              const std::vector<Range>& copies);

// The entity tag of a stored part or object: "Content-MD5" (valid base64) as lower-case hex, else
// "ETag" without surrounding quotes and blanks; "" without either.
std::string extractEtagFromResponseHeader(const httpclient::Header& header);

// A pre-signed address as an error text may show it: the query, which holds the signature, as
// "<redacted>"; "<redacted>" alone for text that is not a URL.
std::string redactPresignedURL(std::string_view url);

}  // namespace vexmor::vexmorapi
