/*
 * Uploads objects straight to the backing store through presigned URLs and reports the result to
 * the vexmor API. A single upload asks for an address, PUTs the bytes there and links it to the
 * object path; a multipart one creates an upload, transfers its parts on several threads, then
 * completes or aborts it. The public functions fill a presignUpload, which carries one upload's
 * parameters through those steps. Workers share that object but write only to result slots of
 * their own. A conflict at the final step surfaces as ErrConflict, which ClientUploadPreSign
 * answers by starting over.
 */
#include "services/vexmorapi/presign.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/api/apigen/apigen.h"
#include "pkg/api/helpers/errors.h"
#include "pkg/block/azure/url.h"
#include "pkg/block/url.h"
#include "platform/text/text.h"

namespace vexmor::vexmorapi {

namespace apigen = api::apigen;
using api::helpers::ErrConflict;
using api::helpers::ErrRequestFailed;
using api::helpers::ResponseAsError;

namespace {

// Applies when the uploader's abort timeout is zero or negative, so that an abort has a deadline
// in every case.
constexpr auto kDefaultAbortTimeout = std::chrono::seconds(30);

// "<text>" as an error that also matches cause; text already holds cause's message where the
// format put it.
Error Around(const Error& cause, std::string text) { return errors::WithCauses(std::move(text), {cause}); }

// The error of an answer that is not the one a step expects: the helpers' error for an error
// status; for any other, ErrRequestFailed with the status text.
template <typename Response>
Error UnexpectedAnswer(const Response& rsp) {
  if (Error err = ResponseAsError(rsp)) return err;
  return Around(ErrRequestFailed, fmt::format("{}: unexpected status {}", ErrRequestFailed.Message(), rsp.Status()));
}

// A null body is allowed and stands for an empty object. The context travels in the request; for a
// part it is the workers' shared one, which the first failure cancels.
httpclient::Request Put(const Context& ctx, httpclient::URL url, std::shared_ptr<httpclient::BodyReader> body) {
  httpclient::Request req;
  req.method = "PUT";
  req.url = std::move(url);
  req.body = std::move(body);
  req.ctx = ctx;
  return req;
}

// Text that can't be parsed as a URI counts as not Azure, so the caller just leaves the Azure
// header out.
bool IsAzureBlobURL(std::string_view url) {
  auto uri = block::ParseURI(url);
  return uri && block::azure::ParseURL(*uri).has_value();
}

// The default record, where the API puts its error message, is looked at first, then the 200
// record; an answer with neither is reported by its status. Both kinds of refusal match
// ErrRequestFailed, while a transport error keeps its own cause.
Result<apigen::StagingLocation> getPhysicalAddress(const Context& ctx, apigen::ClientWithResponsesInterface& client,
                                                   const std::string& repository, const std::string& branch,
                                                   const apigen::GetPhysicalAddressParams& params) {
  auto rsp = client.GetPhysicalAddressWithResponse(ctx, repository, branch, params);
  if (!rsp) return Fail(errors::Wrap(rsp.error(), "get physical address to upload object"));
  if (rsp->JSONDefault) {
    return Fail(Around(ErrRequestFailed, fmt::format("{}: {}", ErrRequestFailed.Message(), rsp->JSONDefault->Message)));
  }
  if (rsp->JSON200) return *rsp->JSON200;
  return Fail(Around(ErrRequestFailed, fmt::format("{}: {} (status code {})", ErrRequestFailed.Message(), rsp->Status(),
                                                   rsp->StatusCode())));
}

// Sends jobs 0..count-1 with at most concurrency at once, under a context of their own that the
// first failure cancels, and that the caller's context also cancels: a cancelled upload stops
// sending and is aborted instead of leaving its parts behind. Returns the first failure.
Error RunParts(const Context& caller, int concurrency, size_t count,
               const std::function<Error(const Context&, size_t)>& job) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Passes the caller's cancellation on to the workers' context, which was made from the
  // background one and would not notice it otherwise.
  CancelRegistration follow = caller.OnCancel([cancel] { cancel(); });
  std::mutex mu;
  Error first;
  std::atomic<size_t> next{0};
  {
    // The block exists for its end: destroying the jthreads joins them. Past it no worker is
    // running, so first can be read without the lock and the callers can use their result slots.
    std::vector<std::jthread> workers;
    // No more threads than jobs, and at least one even if concurrency is zero or negative: 3 jobs
    // at concurrency 10 start 3 threads, and 0 jobs start none.
    const size_t n = std::min(count, static_cast<size_t>(std::max(concurrency, 1)));
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&, ctx = ctx, cancel = cancel] {
        // The atomic counter gives out each index once. With 2 workers and 3 jobs they draw 0 and
        // 1, whoever finishes first draws 2, and the later draws of 3 and 4 end both loops. An
        // index drawn after the cancellation is dropped unsent.
        for (size_t i = next++; i < count && !ctx.Done(); i = next++) {
          if (Error err = job(ctx, i)) {
            std::lock_guard lock(mu);
            // Jobs that fail because of the cancellation arrive later and must not hide the
            // failure that caused it.
            if (!first) first = err;
            cancel();
            return;
          }
        }
      });
    }
  }
  follow.Stop();
  cancel();
  // If the caller's cancellation stopped the loops between jobs, no job reported an error. Without
  // this check the skipped parts would pass for a success.
  if (!first) first = caller.Err();
  return first;
}

// The state of one upload. The uploader is held by value, so its shared pointers keep both clients
// alive for the whole run. During a transfer the workers only read these fields.
struct presignUpload {
  PreSignUploader uploader;
  std::string repoID;
  std::string branchID;
  std::string objectPath;
  std::optional<Metadata> metadata;
  std::string contentType;
  // Borrowed from the caller and used by the single upload, which reads through the stream's one
  // position. It stays null in an upload with copied parts.
  ReadSeeker* reader = nullptr;
  // Reads at given offsets, which lets several workers use the same source at once. Null when the
  // stream has no such interface, and then Upload falls back to a single PUT.
  std::shared_ptr<const ReaderAt> readerAt;
  int64_t size = 0;
  // This and numParts are set by initMultipart and mean nothing before it. An upload with copied
  // parts takes its lengths from the ranges instead.
  int64_t partSize = 0;
  int numParts = 0;
  std::chrono::nanoseconds abortTimeout{0};

  apigen::ClientWithResponsesInterface& client() const { return *uploader.Client; }

  Result<apigen::ObjectStats> Upload(const Context& ctx) {
    // All three conditions are needed: server support, enough bytes and reads by offset. A size
    // exactly equal to kMultipartPartSize already takes the multipart route.
    if (uploader.MultipartSupport && size >= kMultipartPartSize && readerAt) return UploadMultipart(ctx);
    return uploadObject(ctx);
  }

  // The order matters: the address comes first, the bytes go there, and only the link at the end
  // ties them to the object path. A failure before the link leaves the path as it was.
  Result<apigen::ObjectStats> uploadObject(const Context& ctx) {
    auto location = getPhysicalAddress(ctx, client(), repoID, branchID, {.Path = objectPath, .Presign = true});
    if (!location) return Fail(location.error());
    const std::string address = location->PresignedUrl.value_or("");
    auto url = httpclient::ParseURL(address);
    if (!url) return Fail(errors::Wrapf(url.error(), "upload to {}", redactPresignedURL(address)));
    // An empty object is sent with no body at all; otherwise the body covers the stream from 0 to
    // size.
    httpclient::Request req = Put(ctx, *url, size > 0 ? std::make_shared<SeekableBody>(*reader, 0, size) : nullptr);
    if (!contentType.empty()) req.header.Set("Content-Type", contentType);
    // Azure's Put Blob request requires the blob type header. Parts are sent without it.
    if (IsAzureBlobURL(address)) req.header.Set("x-ms-blob-type", "BlockBlob");
    auto rsp = uploader.HTTPClient->Do(std::move(req));
    if (!rsp) return Fail(rsp.error());
    const httpclient::ResponsePtr answer = *rsp;
    // The answer's body isn't needed, so it is closed before the checks and stays closed on each
    // return below. Status and headers remain readable.
    if (answer->body) answer->body->Close();
    if (answer->status_code < 200 || answer->status_code > 299) {
      return Fail(Around(ErrRequestFailed, fmt::format("upload {} {}: {}", ErrRequestFailed.Message(),
                                                       redactPresignedURL(address), answer->status)));
    }
    const std::string etag = extractEtagFromResponseHeader(answer->header);
    // The link sends this value as the object's checksum, so a successful PUT without one still
    // fails the upload.
    if (etag.empty()) {
      return Fail(Around(ErrRequestFailed, fmt::format("upload {} {}: etag is missing", ErrRequestFailed.Message(),
                                                       redactPresignedURL(address))));
    }
    return link(ctx, etag, *location);
  }

  // Sends the staging location back just as the server gave it, together with the checksum and
  // size of what was stored there.
  Result<apigen::ObjectStats> link(const Context& ctx, const std::string& etag,
                                   const apigen::StagingLocation& location) {
    apigen::StagingMetadata body{.Checksum = etag, .ContentType = contentType, .SizeBytes = size, .Staging = location};
    // Absent metadata leaves the field out of the request, while an empty map is sent as an empty
    // map.
    if (metadata) body.UserMetadata.emplace().AdditionalProperties = *metadata;
    auto rsp = client().LinkPhysicalAddressWithResponse(ctx, repoID, branchID, {.Path = objectPath}, body);
    if (!rsp) return Fail(errors::Wrap(rsp.error(), "link object to backing store"));
    if (rsp->JSON200) return *rsp->JSON200;
    // Returned bare because ClientUploadPreSign looks for this error to decide on another attempt
    // with a new address.
    if (rsp->JSON409) return Fail(ErrConflict);
    const Error err = UnexpectedAnswer(*rsp);
    // The status is added to the text, and the cause stays matchable through Around.
    return Fail(Around(err, fmt::format("link object to backing store: {} ({})", err.Message(), rsp->Status())));
  }

  Result<apigen::PresignMultipartUpload> createUpload(const Context& ctx, int64_t parts) {
    auto rsp =
        client().CreatePresignMultipartUploadWithResponse(ctx, repoID, branchID, {.Path = objectPath, .Parts = parts});
    if (!rsp) return Fail(errors::Wrap(rsp.error(), "create presign multipart upload"));
    if (!rsp->JSON201) return Fail(errors::Wrap(UnexpectedAnswer(*rsp), "create presign multipart upload"));
    // Workers later index the URL list by part without checking its length, so the count must
    // match exactly. A missing list counts as 0.
    const size_t got = rsp->JSON201->PresignedUrls ? rsp->JSON201->PresignedUrls->size() : 0;
    if (got != static_cast<size_t>(parts)) {
      return Fail(Around(ErrRequestFailed,
                         fmt::format("create presign multipart upload: {}, expected {} presigned urls, got {}",
                                     ErrRequestFailed.Message(), parts, got)));
    }
    return *rsp->JSON201;
  }

  Result<apigen::PresignMultipartUpload> initMultipart(const Context& ctx) {
    partSize = MultipartPartSize(size);
    // Division rounded up: 25 bytes in parts of 10 give (25 + 9) / 10 = 3, the last part holding
    // 5. partSize must be set first.
    numParts = static_cast<int>((size + partSize - 1) / partSize);
    return createUpload(ctx, numParts);
  }

  // Transfers one part and returns its ETag, which the completion has to list. Several workers run
  // this at once on the same object, so it must not change any member.
  Result<std::string> uploadPart(const Context& ctx, std::shared_ptr<httpclient::BodyReader> part,
                                 const std::string& address) {
    auto url = httpclient::ParseURL(address);
    if (!url) return Fail(errors::Wrapf(url.error(), "upload {}", redactPresignedURL(address)));
    httpclient::Request req = Put(ctx, *url, std::move(part));
    if (!contentType.empty()) req.header.Set("Content-Type", contentType);
    auto rsp = uploader.HTTPClient->Do(std::move(req));
    if (!rsp) return Fail(rsp.error());
    const httpclient::ResponsePtr answer = *rsp;
    if (answer->body) answer->body->Close();
    if (answer->status_code < 200 || answer->status_code > 299) {
      return Fail(Around(ErrRequestFailed, fmt::format("upload {} part({}): {}", redactPresignedURL(address),
                                                       answer->status, ErrRequestFailed.Message())));
    }
    std::string etag = extractEtagFromResponseHeader(answer->header);
    if (etag.empty()) {
      return Fail(Around(ErrRequestFailed, fmt::format("upload etag is missing {}: {}", redactPresignedURL(address),
                                                       ErrRequestFailed.Message())));
    }
    return etag;
  }

  // Expects one entry for each part, in ascending part number; both callers ensure this by filling
  // slots in part order. A 409 becomes ErrConflict here too, so a multipart upload through
  // ClientUploadPreSign is also started over.
  Result<apigen::ObjectStats> completeMultipart(const Context& ctx, const apigen::PresignMultipartUpload& plan,
                                                std::vector<apigen::UploadPart> parts) {
    apigen::CompletePresignMultipartUpload body{
        .ContentType = contentType, .Parts = std::move(parts), .PhysicalAddress = plan.PhysicalAddress};
    if (metadata) body.UserMetadata.emplace().AdditionalProperties = *metadata;
    auto rsp = client().CompletePresignMultipartUploadWithResponse(ctx, repoID, branchID, plan.UploadId,
                                                                   {.Path = objectPath}, body);
    if (!rsp) return Fail(errors::Wrap(rsp.error(), "complete presign multipart upload"));
    if (rsp->JSON409) return Fail(ErrConflict);
    if (rsp->JSON200) return *rsp->JSON200;
    return Fail(errors::Wrap(UnexpectedAnswer(*rsp), "complete presign multipart upload"));
  }

  // Only 204 counts as aborted; any other answer is an error that finish reports beside the
  // original failure.
  Error abortMultipart(const Context& ctx, const apigen::PresignMultipartUpload& plan) {
    auto rsp = client().AbortPresignMultipartUploadWithResponse(
        ctx, repoID, branchID, plan.UploadId, {.Path = objectPath}, {.PhysicalAddress = plan.PhysicalAddress});
    if (!rsp) return errors::Wrap(rsp.error(), "abort presign multipart upload");
    if (rsp->StatusCode() == 204) return {};
    return errors::Wrap(UnexpectedAnswer(*rsp), "abort presign multipart upload");
  }

  // A context of its own, so the abort runs although the caller's context ended, never longer
  // than the limit.
  std::pair<Context, CancelFunc> createAbortContext() const {
    return context::WithTimeout(context::Background(), abortTimeout > std::chrono::nanoseconds::zero()
                                                           ? abortTimeout
                                                           : std::chrono::nanoseconds(kDefaultAbortTimeout));
  }

  // The transfers' outcome turned into the upload's: complete after success, abort after a failure
  // (also when the caller's context ended before the completion could be asked for).
  Result<apigen::ObjectStats> finish(const Context& ctx, const apigen::PresignMultipartUpload& plan, Error failed,
                                     std::vector<apigen::UploadPart> parts) {
    if (!failed && ctx.Done()) failed = ctx.Err();
    // The result of the completion, good or bad, is returned as it is; only a failure before it
    // leads to an abort.
    if (!failed) return completeMultipart(ctx, plan, std::move(parts));
    auto [abort_ctx, release] = createAbortContext();
    const Error aborted = abortMultipart(abort_ctx, plan);
    release();
    // Joined, so that the error still matches the reason for the failed upload and also tells that
    // the abort didn't go through.
    if (aborted) return Fail(errors::Join({failed, aborted}));
    return Fail(failed);
  }

  Result<apigen::ObjectStats> UploadMultipart(const Context& ctx) {
    auto plan = initMultipart(ctx);
    if (!plan) return Fail(plan.error());
    // Sized before the workers start: each one writes its own element, so no lock is needed and
    // the vector never moves.
    std::vector<apigen::UploadPart> parts(static_cast<size_t>(numParts));
    const Error failed = RunParts(ctx, uploader.Concurrency, parts.size(), [&](const Context& part_ctx, size_t i) {
      const int64_t offset = static_cast<int64_t>(i) * partSize;
      // The last part may be shorter. With size 25 and partSize 10, index 2 starts at 20 and takes
      // min(10, 5) = 5 bytes.
      auto body = std::make_shared<SectionReader>(readerAt, offset, std::min(partSize, size - offset));
      auto etag = uploadPart(part_ctx, body, (*plan->PresignedUrls)[i]);
      // Part numbers start at 1, the indexes of the URLs and slots at 0.
      const int64_t number = static_cast<int64_t>(i) + 1;
      if (!etag) return Around(etag.error(), fmt::format("part {} {}", number, etag.error().Message()));
      parts[i] = {.Etag = *etag, .PartNumber = number};
      return Error();
    });
    return finish(ctx, *plan, failed, std::move(parts));
  }

  // Asks the server to fill a part from a range of an existing object, so these bytes don't pass
  // through the client. Any 2xx status is accepted.
  Result<std::string> uploadPartCopy(const Context& ctx, int64_t part_number, const Range& range,
                                     const apigen::PresignMultipartUpload& plan, const ObjectParams& src) {
    apigen::UploadPartCopyFrom body{
        .UploadPartFrom = {.PhysicalAddress = plan.PhysicalAddress},
        .CopySource = {.Path = src.Path, .Range = range.String(), .Ref = src.Branch, .Repository = src.Repository}};
    auto rsp = client().UploadPartCopyWithResponse(ctx, repoID, branchID, plan.UploadId, part_number,
                                                   {.Path = objectPath}, body);
    if (!rsp) return Fail(errors::Wrap(rsp.error(), "upload part copy"));
    if (rsp->StatusCode() < 200 || rsp->StatusCode() > 299) {
      return Fail(
          Around(ErrUploadPartCopyFailed, fmt::format("{}: {}", ErrUploadPartCopyFailed.Message(), rsp->Status())));
    }
    // The ETag is taken from the raw HTTP headers by the same rules as for an uploaded part, so
    // both kinds of part look alike to the completion.
    std::string etag = extractEtagFromResponseHeader(rsp->HTTPResponse->header);
    if (etag.empty()) return Fail(errors::Wrap(ErrMissingETag, "upload part copy"));
    return etag;
  }

  // Builds one object from two sources: sends are ranges read from readerAt, src.Ranges are ranges
  // copied from the source object. Their position in the new object, not their kind, decides the
  // part numbers.
  Result<apigen::ObjectStats> UploadMultipartWithCopy(const Context& ctx, const ObjectParams& src,
                                                      const std::vector<Range>& sends) {
    const int64_t count = static_cast<int64_t>(sends.size() + src.Ranges.size());
    // Checked before the upload is created, so a refusal leaves nothing on the server to abort.
    if (count > kMaxMultipartParts) {
      return Fail(Around(ErrTooManyParts, fmt::format("{}: {} exceeds maximum {}", ErrTooManyParts.Message(), count,
                                                      kMaxMultipartParts)));
    }
    // The server is asked for one URL per part, copies included. That keeps the list indexed by
    // PartIndex, although copied parts don't use theirs.
    auto plan = createUpload(ctx, count);
    if (!plan) return Fail(plan.error());
    const auto ops = OrderMultipartParts(sends, src.Ranges);
    // Sends first, then copies, each in the order of its own list.
    std::vector<const MultipartPartUploadOperation*> jobs(ops.size());
    // Sends 0-9 and 30-39 with a copy of 10-29 sort as send 0, copy 0, send 1. The job slots
    // become 0 and 1 for the sends and 2 + 0 = 2 for the copy, while the part numbers stay 1, 3
    // and 2. The pointers refer to elements of ops, which outlives the workers.
    for (const auto& op : ops) {
      const size_t slot = op.Type == MultipartPartUploadType::kUpload
                              ? static_cast<size_t>(op.TypeIndex)
                              : sends.size() + static_cast<size_t>(op.TypeIndex);
      jobs[slot] = &op;
    }
    std::vector<apigen::UploadPart> parts(ops.size());
    const Error failed = RunParts(ctx, uploader.Concurrency, jobs.size(), [&](const Context& part_ctx, size_t i) {
      const MultipartPartUploadOperation& op = *jobs[i];
      // Taken from the place in the object; the job index i follows another order and would mix up
      // the parts.
      const int64_t number = op.PartIndex + 1;
      Result<std::string> etag;
      if (op.Type == MultipartPartUploadType::kUpload) {
        // Both ends of a range are included, hence the + 1: 30-39 is 10 bytes.
        auto body = std::make_shared<SectionReader>(readerAt, op.Range.Start, op.Range.End - op.Range.Start + 1);
        etag = uploadPart(part_ctx, body, (*plan->PresignedUrls)[static_cast<size_t>(op.PartIndex)]);
        if (!etag) return Around(etag.error(), fmt::format("part {} upload {}", number, etag.error().Message()));
      } else {
        etag = uploadPartCopy(part_ctx, number, op.Range, *plan, src);
        if (!etag) return Around(etag.error(), fmt::format("part {} copy {}", number, etag.error().Message()));
      }
      // Storing by PartIndex puts the list back into ascending part order, however the jobs were
      // queued or finished.
      parts[static_cast<size_t>(op.PartIndex)] = {.Etag = *etag, .PartNumber = number};
      return Error();
    });
    return finish(ctx, *plan, failed, std::move(parts));
  }
};

// Copies the views into strings, so the upload doesn't depend on the caller's buffers. The data
// source and the size are left for the caller to set.
presignUpload NewUpload(const PreSignUploader& uploader, std::string_view repository, std::string_view branch,
                        std::string_view path, std::string_view content_type, const std::optional<Metadata>& metadata) {
  presignUpload u;
  u.uploader = uploader;
  u.repoID = std::string(repository);
  u.branchID = std::string(branch);
  u.objectPath = std::string(path);
  u.metadata = metadata;
  u.contentType = std::string(content_type);
  u.abortTimeout = uploader.MultipartAbortTimeout;
  return u;
}

}  // namespace

// The form of an HTTP Range header, with both ends included: 0 and 99 give "bytes=0-99", which is
// 100 bytes.
std::string Range::String() const { return fmt::format("bytes={}-{}", Start, End); }

PreSignUploader NewPreSignUploader(std::shared_ptr<httpclient::Doer> http_client,
                                   std::shared_ptr<apigen::ClientWithResponsesInterface> client, bool multipart_support,
                                   std::chrono::nanoseconds abort_timeout) {
  return {.Concurrency = kDefaultUploadConcurrency,
          .HTTPClient = std::move(http_client),
          .Client = std::move(client),
          .MultipartSupport = multipart_support,
          .MultipartAbortTimeout = abort_timeout};
}

Result<apigen::ObjectStats> PreSignUploader::Upload(const Context& ctx, std::string_view repository,
                                                    std::string_view branch, std::string_view path, ReadSeeker& stream,
                                                    std::string_view content_type,
                                                    const std::optional<Metadata>& metadata) const {
  // Seeking to the end yields the size, and seeking back makes the upload start at byte 0 wherever
  // the stream stood. The same rewind lets a repeated attempt send the whole content again.
  auto size = stream.Seek(0, Whence::kEnd);
  if (!size) return Fail(size.error());
  if (auto start = stream.Seek(0, Whence::kStart); !start) return Fail(start.error());
  presignUpload u = NewUpload(*this, repository, branch, path, content_type, metadata);
  u.reader = &stream;
  u.size = *size;
  // A stream that can also read at offsets makes multipart possible. The pointer built here has no
  // owner behind it, so dropping the last copy doesn't delete the stream.
  if (const auto* at = dynamic_cast<const ReaderAt*>(&stream)) {
    // Borrowed for the length of the call: the caller owns the stream.
    u.readerAt = std::shared_ptr<const ReaderAt>(std::shared_ptr<const ReaderAt>(), at);
  }
  return u.Upload(ctx);
}

// The ranges in dst are those to send from source, the ranges in src those to copy on the server.
// Destination path, content type and metadata come from dst.
Result<apigen::ObjectStats> PreSignUploader::UploadMultipartCopy(const Context& ctx,
                                                                 std::shared_ptr<const ReaderAt> source,
                                                                 const ObjectParams& src,
                                                                 const ObjectParams& dst) const {
  presignUpload u = NewUpload(*this, dst.Repository, dst.Branch, dst.Path, dst.ContentType, dst.Metadata);
  u.readerAt = std::move(source);
  u.size = dst.Size;
  return u.UploadMultipartWithCopy(ctx, src, dst.Ranges);
}

Result<apigen::ObjectStats> ClientUploadPreSign(const Context& ctx,
                                                std::shared_ptr<apigen::ClientWithResponsesInterface> client,
                                                std::shared_ptr<httpclient::Doer> http_client,
                                                std::string_view repository, std::string_view branch,
                                                std::string_view path, const std::optional<Metadata>& metadata,
                                                std::string_view content_type, ReadSeeker& stream,
                                                bool multipart_support, std::chrono::nanoseconds abort_timeout) {
  const PreSignUploader uploader =
      NewPreSignUploader(std::move(http_client), std::move(client), multipart_support, abort_timeout);
  // Leaves the loop on success, on any error other than a conflict, or once the context has ended.
  // Each round asks for a new address and sends all the bytes again.
  for (;;) {
    auto stats = uploader.Upload(ctx, repository, branch, path, stream, content_type, metadata);
    if (stats || !errors::Is(stats.error(), ErrConflict)) return stats;
    // Lost the race to link: start over with a new address, unless the caller gave up.
    if (Error done = ctx.Err()) return Fail(done);
  }
}

Result<apigen::ObjectStats> ClientMultipartUploadWithCopy(const Context& ctx,
                                                          std::shared_ptr<apigen::ClientWithResponsesInterface> client,
                                                          std::shared_ptr<httpclient::Doer> http_client,
                                                          std::shared_ptr<const ReaderAt> source, bool presign,
                                                          std::chrono::nanoseconds abort_timeout,
                                                          const ObjectParams& src, const ObjectParams& dst) {
  // Refused before any request is sent, since the parts to send depend on presigned URLs. Unlike
  // ClientUploadPreSign, this function hands a conflict back to its caller.
  if (!presign) return Fail(ErrMultipartRequiresPresign);
  return NewPreSignUploader(std::move(http_client), std::move(client), true, abort_timeout)
      .UploadMultipartCopy(ctx, std::move(source), src, dst);
}

int64_t MultipartPartSize(int64_t size) {
  // Grows the part size once the standard one could exceed the part limit. Taking 5 as the
  // standard size and 10 as the limit, 49 bytes keep 5 and need 10 parts, while 52 bytes get 52 /
  // 10 + 1 = 6 and need 9. Without the + 1 they would need 11.
  if (size / kMultipartPartSize > kMaxMultipartParts - 1) return size / kMaxMultipartParts + 1;
  return kMultipartPartSize;
}

// Merges both lists into the order of the final object. TypeIndex remembers the place in the
// original list, and PartIndex stays 0 until the sort has settled the order.
std::vector<MultipartPartUploadOperation> OrderMultipartParts(const std::vector<Range>& uploads,
                                                              const std::vector<Range>& copies) {
  std::vector<MultipartPartUploadOperation> ops;
  ops.reserve(uploads.size() + copies.size());
  for (size_t i = 0; i < uploads.size(); ++i)
    ops.push_back({MultipartPartUploadType::kUpload, uploads[i], static_cast<int>(i), 0});
  for (size_t i = 0; i < copies.size(); ++i)
    ops.push_back({MultipartPartUploadType::kCopy, copies[i], static_cast<int>(i), 0});
  // Only the start offsets are compared. The stable sort keeps the uploads, added first, ahead of
  // copies with the same start.
  std::stable_sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.Range.Start < b.Range.Start; });
  for (size_t i = 0; i < ops.size(); ++i) ops[i].PartIndex = static_cast<int>(i);
  return ops;
}

// Prefers Content-MD5, turned from base64 into the lowercase hex form in which MD5 ETags are
// commonly written. If it is absent or can't be decoded, the ETag header is used. An empty result
// means there was neither, which the callers report as a missing ETag.
std::string extractEtagFromResponseHeader(const httpclient::Header& header) {
  if (header.Has("Content-MD5")) {
    if (auto md5 = text::Base64Decode(header.Get("Content-MD5"))) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out;
      // One byte gives two digits, high half first: 0xAF becomes "af". The unsigned type keeps
      // bytes above 127 from turning into a negative index.
      for (unsigned char c : *md5) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
      return out;
    }
  }
  std::string etag = header.Get("ETag");
  const size_t first = etag.find_first_not_of("\" ");
  if (first == std::string::npos) return {};
  // Strips quotes and spaces at both ends only: for "abc" in quotes, the first kept character is
  // at 1 and the last at 3, so the length is 3 - 1 + 1 = 3.
  return etag.substr(first, etag.find_last_not_of("\" ") - first + 1);
}

// For use in error messages: a presigned URL carries its signature in the query, so the whole
// query is replaced while host and path stay readable. Text that doesn't parse is withheld
// entirely, because the secret part can't be located.
std::string redactPresignedURL(std::string_view url) {
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return "<redacted>";
  parsed->raw_query = "<redacted>";
  // A password in the user information is a secret too.
  if (parsed->has_userinfo && parsed->userinfo.find(':') != std::string::npos) {
    // Cuts at the first colon, so "user:pw" becomes "user:xxxxx" and the user name stays visible.
    parsed->userinfo = parsed->userinfo.substr(0, parsed->userinfo.find(':')) + ":xxxxx";
  }
  return parsed->String();
}

}  // namespace vexmor::vexmorapi
