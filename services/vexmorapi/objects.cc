// The operations of APIVexmorClient beyond those of the replication loops: objects, metadata
// objects, diffs, commits, merges, configuration, garbage-collection preparation, external login
// and uploads.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/api/helpers/errors.h"
#include "platform/httpclient/client.h"
#include "services/vexmorapi/answers.h"
#include "services/vexmorapi/vexmorapi.h"

namespace vexmor::vexmorapi {

using api::helpers::ErrUnsupportedProtocol;
using api::helpers::HTTPResponseAsError;
using internal::ErrorOf;
using internal::OptionalRecordOf;
using internal::RecordOf;

namespace {

// Page size of the two callback walks below. Callers of DiffBranch and DiffRefs set their own
// amount in the params.
constexpr int64_t kDiffPageAmount = 1000;

// Object content may be larger than memory: the answer's body comes straight from the connection.
Error StreamAnswer(const Context&, api::apiruntime::Request& req) {
  // The changed context goes on the request itself, so streaming applies to the calls that pass
  // this editor, GetObject and GetMetadataObject, and not to the other operations here.
  req.ctx = httpclient::WithStreamedAnswer(req.ctx);
  return {};
}

// The raw answer's body, or the error of its status (the body read for the message, then closed).
Result<std::shared_ptr<httpclient::BodyReader>> BodyOf(Result<api::apiruntime::ResponsePtr> rsp) {
  // A call that failed has no answer to inspect or close, so its error is returned before the
  // status is looked at.
  if (!rsp) return Fail(rsp.error());
  const api::apiruntime::ResponsePtr& answer = *rsp;
  if (Error err = HTTPResponseAsError(answer)) {
    // Closed after the error was built, because building it reads the body. The caller gets no
    // reader in this case and could not close it.
    if (answer->body) answer->body->Close();
    return Fail(err);
  }
  // An answer without a body becomes an empty one, so a successful result holds a reader that can
  // be used without a null check.
  if (!answer->body) return std::shared_ptr<httpclient::BodyReader>(api::apiruntime::BytesBody(""));
  return answer->body;
}

// Reads errno, so it has to be called before any other call that may change it.
Error Errno(std::string context) { return errors::New(context + ": " + std::strerror(errno)); }

// An object id names one file in the target directory: nothing that could reach outside it.
bool IsFileName(std::string_view id) {
  // The id is appended to a directory path. A slash would lead into another directory, the two dot
  // names stand for directories, and a NUL would cut the path short once it is passed as a C
  // string.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Copies body into the open file fd; "write to '<path>': <cause>" on failure.
Error CopyToFile(httpclient::BodyReader& body, int fd, const std::string& path) {
  std::string buf(size_t{256} << 10, '\0');
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return errors::Wrapf(n.error(), "write to '{}'", path);
    // A read of 0 bytes is the end of the body and the one way to succeed.
    if (*n == 0) return {};
    // write may take fewer bytes than offered. If it takes 100000 of 262144, the next round starts
    // at offset 100000 with 162144 left; without the loop the rest would be lost unnoticed.
    for (size_t off = 0; off < *n;) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        // An interrupted call wrote nothing, so the same range is tried again.
        if (errno == EINTR) continue;
        return Errno(fmt::format("write to '{}'", path));
      }
      off += static_cast<size_t>(w);
    }
  }
}

}  // namespace

// The pointer is borrowed: raw_client_ stays the owner, so it must not be deleted or kept beyond
// this object.
Result<apigen::ClientInterface*> APIVexmorClient::Raw() const {
  if (!raw_client_) return Fail(errors::New("the generated client offers no raw calls"));
  return raw_client_.get();
}

// Fetches a single page. Unlike WalkDiff it does not follow the pagination, so a caller who wants
// more calls again with a later after.
Result<std::optional<apigen::ObjectStatsList>> APIVexmorClient::ListObjects(
    const Context& ctx, std::string_view repository, std::string_view ref, const std::optional<std::string>& prefix,
    std::string_view after, int64_t amount, std::string_view delimiter) {
  apigen::ListObjectsParams params{
      .After = std::string(after), .Amount = amount, .Delimiter = std::string(delimiter), .Prefix = prefix};
  return OptionalRecordOf(
      vexmor_client_->ListObjectsWithResponse(ctx, std::string(repository), std::string(ref), params),
      &apigen::ListObjectsResponse::JSON200);
}

// Uses the raw client with StreamAnswer, so the content is not collected first. The returned
// reader draws on the connection, and the caller should close it when done.
Result<std::shared_ptr<httpclient::BodyReader>> APIVexmorClient::GetObject(const Context& ctx,
                                                                           std::string_view repository,
                                                                           std::string_view ref,
                                                                           const apigen::GetObjectParams& params) {
  auto raw = Raw();
  if (!raw) return Fail(raw.error());
  return BodyOf((*raw)->GetObject(ctx, std::string(repository), std::string(ref), params, {StreamAnswer}));
}

Result<apigen::ObjectStats> APIVexmorClient::StatObject(const Context& ctx, std::string_view repository,
                                                        std::string_view ref, std::string_view path) {
  return RecordOf(vexmor_client_->StatObjectWithResponse(ctx, std::string(repository), std::string(ref),
                                                         {.Path = std::string(path)}));
}

// Obtained through a stat call with Presign set: the URL is the physical address in the returned
// record.
Result<PresignedURL> APIVexmorClient::GetPresignedURL(const Context& ctx, std::string_view repository,
                                                      std::string_view ref, std::string_view path) {
  auto rsp = vexmor_client_->StatObjectWithResponse(ctx, std::string(repository), std::string(ref),
                                                    {.Path = std::string(path), .Presign = true});
  // Just a failure of the call itself gets this prefix. An error found by RecordOf in the answer
  // is returned as it is.
  if (!rsp) return Fail(errors::Wrap(rsp.error(), "stat object for presigned URL"));
  auto stats = RecordOf(std::move(rsp));
  if (!stats) return Fail(stats.error());
  PresignedURL out{.URL = stats->PhysicalAddress};
  // The expiry is optional and is left unset when the server sends none. It counts seconds from
  // the epoch, so 86400 means one day after it.
  if (stats->PhysicalAddressExpiry) {
    out.Expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*stats->PhysicalAddressExpiry));
  }
  return out;
}

Error APIVexmorClient::DeleteObject(const Context& ctx, std::string_view repository, std::string_view branch,
                                    std::string_view path) {
  return ErrorOf(vexmor_client_->DeleteObjectWithResponse(ctx, std::string(repository), std::string(branch),
                                                          {.Path = std::string(path)}));
}

// The raw call takes the type before the object id, the reverse of the order here. Errors and the
// empty body are handled by BodyOf, as in GetObject.
Result<std::shared_ptr<httpclient::BodyReader>> APIVexmorClient::GetMetadataObject(const Context& ctx,
                                                                                   std::string_view repository,
                                                                                   std::string_view object_id,
                                                                                   const MetadataPathType& type,
                                                                                   bool presign) {
  auto raw = Raw();
  if (!raw) return Fail(raw.error());
  return BodyOf((*raw)->GetMetadataObject(ctx, std::string(repository), type, std::string(object_id),
                                          {.Presign = presign}, {StreamAnswer}));
}

// Downloads into a temporary file beside the target and renames it at the end, so a partial
// download does not appear under the final name. Any earlier file of that name is replaced, and a
// failed download leaves it in place.
Error APIVexmorClient::DownloadMetadataObject(const Context& ctx, std::string_view repository,
                                              std::string_view object_id, const MetadataPathType& type, bool presign,
                                              const std::string& directory) {
  // Checked before the request, so a refused id causes neither traffic nor a file.
  if (!IsFileName(object_id)) return errors::Errorf("object id '{}' is not a file name", std::string(object_id));
  auto body = GetMetadataObject(ctx, repository, object_id, type, presign);
  if (!body) return body.error();
  const std::shared_ptr<httpclient::BodyReader> reader = *body;
  const std::string final_path = directory + "/" + std::string(object_id);
  // In the same directory as the target, because rename cannot move a file across file systems.
  // mkostemp overwrites the six X characters in this string, so temp holds the real name
  // afterwards.
  std::string temp = final_path + ".XXXXXX";
  // The file is created readable and writable by its owner alone, and rename keeps that mode.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // The error is taken before the reader is closed, since closing may change errno.
    const Error err = Errno("create temporary file");
    reader->Close();
    return err;
  }
  Error err = CopyToFile(*reader, fd, temp);
  reader->Close();
  // close stands first in the condition so that it runs even after a failed copy. Its own failure
  // counts, as some file systems report a write error only then, but it does not hide an earlier
  // one.
  if (::close(fd) != 0 && !err) err = Errno(fmt::format("close temporary file '{}'", temp));
  // Renamed only after copy and close succeeded, so the final name gets a complete file.
  if (!err && ::rename(temp.c_str(), final_path.c_str()) != 0) {
    err = Errno(fmt::format("move '{}' to '{}'", temp, final_path));
  }
  // Covers a failed copy, close or rename; in each case the temporary file is still there under
  // its own name.
  if (err) ::unlink(temp.c_str());
  return err;
}

Result<apigen::DiffList> APIVexmorClient::DiffBranch(const Context& ctx, std::string_view repository,
                                                     std::string_view branch, const apigen::DiffBranchParams& params) {
  return RecordOf(vexmor_client_->DiffBranchWithResponse(ctx, std::string(repository), std::string(branch), params));
}

Result<apigen::DiffList> APIVexmorClient::DiffRefs(const Context& ctx, std::string_view repository,
                                                   std::string_view left_ref, std::string_view right_ref,
                                                   const apigen::DiffRefsParams& params) {
  return RecordOf(vexmor_client_->DiffRefsWithResponse(ctx, std::string(repository), std::string(left_ref),
                                                       std::string(right_ref), params));
}

// Walks the pages of a diff: starts from an empty offset, hands each page to the callback, and
// continues from the offset the page names. The page function hides whether a branch or two refs
// are compared.
Error APIVexmorClient::WalkDiff(
    const std::optional<std::string>& prefix, const DiffCallback& callback,
    const std::function<Result<apigen::DiffList>(const std::string&, const std::optional<std::string>&)>& page) {
  std::string after;
  for (;;) {
    auto list = page(after, prefix);
    if (!list) return list.error();
    // Called before HasMore is checked, so the last page is delivered too, and a diff without
    // results still gives one call with an empty list. An error from the callback ends the walk
    // and is returned unchanged.
    if (Error err = callback(list->Results)) return err;
    if (!list->Pagination.HasMore) return {};
    // If a page ends with NextOffset k, the next request asks for what comes after k. Prefix stays
    // the same for the whole walk.
    after = list->Pagination.NextOffset;
  }
}

Error APIVexmorClient::DiffBranchWithCallback(const Context& ctx, std::string_view repository, std::string_view branch,
                                              const std::optional<std::string>& prefix, const DiffCallback& callback) {
  // Capturing by reference is fine here because WalkDiff calls the lambda only before it returns;
  // ctx and the names live that long.
  return WalkDiff(prefix, callback, [&](const std::string& after, const std::optional<std::string>& p) {
    return DiffBranch(ctx, repository, branch, {.After = after, .Amount = kDiffPageAmount, .Prefix = p});
  });
}

Error APIVexmorClient::DiffRefsWithCallback(const Context& ctx, std::string_view repository, std::string_view left_ref,
                                            std::string_view right_ref, const std::optional<std::string>& prefix,
                                            const DiffCallback& callback) {
  return WalkDiff(prefix, callback, [&](const std::string& after, const std::optional<std::string>& p) {
    return DiffRefs(ctx, repository, left_ref, right_ref, {.After = after, .Amount = kDiffPageAmount, .Prefix = p});
  });
}

Result<apigen::Commit> APIVexmorClient::Commit(const Context& ctx, std::string_view repository, std::string_view branch,
                                               const apigen::CommitCreation& commit) {
  // The record is taken from JSON201, the answer for something created. The empty braces are the
  // call's parameters, which this method does not offer to its callers.
  return RecordOf(vexmor_client_->CommitWithResponse(ctx, std::string(repository), std::string(branch), {}, commit),
                  &apigen::CommitResponse::JSON201);
}

Result<apigen::MergeResult> APIVexmorClient::Merge(const Context& ctx, std::string_view repository,
                                                   std::string_view source_ref, std::string_view destination_branch,
                                                   const apigen::Merge& merge) {
  // Source comes before destination, and both are strings, so the compiler would not notice if
  // they were swapped.
  return RecordOf(vexmor_client_->MergeIntoBranchWithResponse(ctx, std::string(repository), std::string(source_ref),
                                                              std::string(destination_branch), merge));
}

Result<std::optional<apigen::Config>> APIVexmorClient::GetConfig(const Context& ctx) {
  return OptionalRecordOf(vexmor_client_->GetConfigWithResponse(ctx), &apigen::GetConfigResponse::JSON200);
}

Result<std::optional<apigen::GarbageCollectionPrepareResponse>> APIVexmorClient::PrepareGarbageCollectionCommits(
    const Context& ctx, std::string_view repository) {
  return OptionalRecordOf(vexmor_client_->PrepareGarbageCollectionCommitsWithResponse(ctx, std::string(repository)),
                          &apigen::PrepareGarbageCollectionCommitsResponse::JSON201);
}

// Makes one request per call and passes the token on as given, so repeating the call with a new
// token is left to the caller.
Result<std::optional<apigen::PrepareGCUncommittedResponse>> APIVexmorClient::PrepareGarbageCollectionUncommitted(
    const Context& ctx, std::string_view repository, const std::optional<std::string>& continuation_token) {
  return OptionalRecordOf(vexmor_client_->PrepareGarbageCollectionUncommittedWithResponse(
                              ctx, std::string(repository), {.ContinuationToken = continuation_token}),
                          &apigen::PrepareGarbageCollectionUncommittedResponse::JSON201);
}

Result<apigen::AuthenticationToken> APIVexmorClient::ExternalPrincipalLogin(
    const Context& ctx, const apigen::ExternalLoginInformation& login) {
  auto token = RecordOf(vexmor_client_->ExternalPrincipalLoginWithResponse(ctx, login));
  // Adds context to this one error by wrapping it, so the cause is kept. Other failures are
  // returned as RecordOf gave them.
  if (!token && token.error().SameAs(ErrUnsupportedProtocol)) {
    return Fail(errors::Wrap(ErrUnsupportedProtocol, "login from vexmor api got empty body"));
  }
  return token;
}

Result<apigen::ObjectStats> APIVexmorClient::Upload(const Context& ctx, std::string_view repository,
                                                    std::string_view branch, std::string_view path,
                                                    const std::optional<Metadata>& metadata,
                                                    std::string_view content_type, ReadSeeker& reader, bool presign) {
  // With presign the upload also needs http_client_ and the abort timeout; otherwise the content
  // goes through the server as a form.
  if (presign) {
    return ClientUploadPreSign(ctx, vexmor_client_, http_client_, repository, branch, path, metadata, content_type,
                               reader, false, multipart_abort_timeout_);
  }
  // ClientUpload takes metadata before path, unlike the presigned call above. Repository, branch
  // and path are all string views, so their order has to be checked by eye.
  return ClientUpload(ctx, *vexmor_client_, repository, branch, metadata, path, content_type, reader);
}

Result<apigen::ObjectStats> APIVexmorClient::MultipartUploadWithCopy(const Context& ctx, const ObjectParams& src,
                                                                     const ObjectParams& dst,
                                                                     std::shared_ptr<const ReaderAt> reader,
                                                                     bool presign) {
  // The reader is shared and moved on, so this method keeps no hold on it. src and dst go last
  // here and have the same type, so swapping them would compile and copy the wrong way.
  return ClientMultipartUploadWithCopy(ctx, vexmor_client_, http_client_, std::move(reader), presign,
                                       multipart_abort_timeout_, src, dst);
}

}  // namespace vexmor::vexmorapi
