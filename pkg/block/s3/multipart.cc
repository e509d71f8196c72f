// Multipart uploads, server-side copies, pre-signed URLs and the namespace information that
// announces which pre-signing the adapter offers.

#include <fmt/format.h>

#include "pkg/block/s3/adapter.h"
#include "pkg/block/s3/report.h"
#include "pkg/logging/logging.h"

namespace vexmor::block::s3 {

using internal::OperationReport;
using internal::TrimQuotes;

namespace {

// Canonical header names of the encryption fields an answer carried, for the given set.
Header ServerSideHeader(const std::map<std::string, std::string>& answered, bool customer, bool context) {
  // The first name of a row is the lower-case key looked up in the answer, the second is the key
  // of the result.
  static const std::pair<const char*, const char*> kNames[] = {
      {"x-amz-server-side-encryption-customer-algorithm", "X-Amz-Server-Side-Encryption-Customer-Algorithm"},
      {"x-amz-server-side-encryption-customer-key-md5", "X-Amz-Server-Side-Encryption-Customer-Key-Md5"},
      {"x-amz-server-side-encryption-aws-kms-key-id", "X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id"},
      {"x-amz-server-side-encryption", "X-Amz-Server-Side-Encryption"},
      {"x-amz-server-side-encryption-context", "X-Amz-Server-Side-Encryption-Context"},
  };
  Header out;
  for (const auto& [wire, canonical] : kNames) {
    const std::string_view name = wire;
    // The customer test matches the first two rows and the context test the last one. With
    // customer true and context false, an answer holding all five fields yields four of them.
    if (!customer && name.find("customer") != std::string_view::npos) continue;
    if (!context && name.ends_with("context")) continue;
    auto it = answered.find(wire);
    // An empty value counts as absent, so callers never see a header without content.
    if (it == answered.end() || it->second.empty()) continue;
    out[canonical] = {it->second};
  }
  return out;
}

// "bucket/key[?versionId=...]" of a copy source, which must be an S3 address.
Result<std::string> CopySource(const ObjectPointer& source) {
  auto qk = DefaultResolveNamespace(source.StorageNamespace, source.Identifier, source.IdentifierType);
  if (!qk) return Fail(qk.error());
  // S3 can copy only from an S3 address, so a source in another storage is refused before a
  // request is made. ErrInvalidAddress stays in the causes for callers to match on.
  if (qk->StorageType != StorageTypeS3) {
    return Fail(errors::WithCauses("expected storage type s3: " + ErrInvalidAddress.Message(), {ErrInvalidAddress}));
  }
  std::string out = qk->StorageNamespace + "/" + qk->Key;
  // Without a version the source names the current object. Bucket "b", key "dir/a" and version
  // "v1" give "b/dir/a?versionId=v1".
  if (auto version = ExtractS3VersionID(source.Identifier); !version.empty()) {
    out += "?versionId=" + aws::URIEncode(version, false);
  }
  return out;
}

// RFC 2231 form of a download name: quoted when plain ASCII allows, else UTF-8 percent-encoded.
std::string AttachmentDisposition(const std::string& filename) {
  std::string name = filename;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Keeps the last path element: "dir/report.csv/" has lost its trailing slash by now and becomes
  // "report.csv". A name made of slashes alone has shrunk to "/" and is kept as it is.
  if (name != "/") {
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  }
  // A token can stand without quotes. An empty name is no token, so it takes the quoted form and
  // gives filename="".
  bool token = !name.empty();
  bool ascii = true;
  for (unsigned char c : name) {
    // Control characters count as not plain too, which sends them to the percent-encoded form
    // rather than into a quoted string.
    if (c < 0x20 || c >= 0x7f) ascii = false;
    if (!(std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)) {
      token = false;
    }
  }
  if (token) return "attachment; filename=" + name;
  // A space is enough to need quotes: my file.txt becomes "my file.txt". Quotes and backslashes
  // inside the name get a backslash, or they would end or alter the quoted string.
  if (ascii) {
    std::string quoted;
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return "attachment; filename=\"" + quoted + "\"";
  }
  // The percent-encoded bytes are UTF-8, so "é.txt" becomes utf-8''%C3%A9.txt.
  return "attachment; filename*=utf-8''" + aws::URIEncode(name, false);
}

}  // namespace

// The cast drops a fraction of a second, so 90.5 s signs for 90 s.
std::chrono::seconds Adapter::PreSignedSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(pre_signed_expiry_);
}

Result<UploadPartResponse> Adapter::UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t size,
                                               Reader& reader, const std::string& upload_id, int part_number) {
  // The report is observed when it leaves scope, so Failed has to be called before the return it
  // describes.
  OperationReport report("UploadPart", obj.StorageID);
  report.Size(size);
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  // Parts carry no encryption fields of their own: S3 applies the upload's server-side encryption
  // (set when the upload was created), and customer-key fields would make S3 refuse the part.
  auto out = clients_->Get(ctx, addr->bucket)
                 ->UploadPart(ctx, addr->bucket, addr->key, upload_id, part_number, reader, size, {});
  if (!out) {
    report.Failed();
    return Fail(out.error());
  }
  CaptureServer(out->Server);
  // CompleteMultiPartUpload has to name each part by number and ETag, so a part without an ETag
  // would be of no use to the caller.
  if (out->ETag.empty()) return Fail(ErrMissingETag);
  // The quotes are removed from the ETag. Customer-key fields are passed on here, while the
  // encryption context is left out.
  return UploadPartResponse{.ETag = TrimQuotes(out->ETag),
                            .ServerSideHeader = ServerSideHeader(out->Headers, true, false)};
}

// Does the work of both part copies; an empty range means the whole source object. S3 moves the
// bytes itself, so no object data passes through this process.
Result<UploadPartResponse> Adapter::copyPart(const Context& ctx, const ObjectPointer& source,
                                             const ObjectPointer& destination, const std::string& upload_id,
                                             int part_number, const std::string& range) {
  // The range decides the operation name, which keeps whole and partial copies apart in the
  // metrics. The storage ID reported is the source's.
  OperationReport report(range.empty() ? "UploadCopyPart" : "UploadCopyPartRange", source.StorageID);
  auto copy_source = CopySource(source);
  if (!copy_source) {
    report.Failed();
    return Fail(copy_source.error());
  }
  auto addr = extractParamsFromObj(destination);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  // The request goes to the destination bucket, so its region picks the client; the source is just
  // named in the request.
  auto out = clients_->Get(ctx, addr->bucket)
                 ->UploadPartCopy(ctx, addr->bucket, addr->key, upload_id, part_number, *copy_source, range);
  if (!out) {
    report.Failed();
    return Fail(out.error());
  }
  if (out->ETag.empty()) return Fail(ErrMissingETag);
  return UploadPartResponse{.ETag = TrimQuotes(out->ETag),
                            .ServerSideHeader = ServerSideHeader(out->Headers, true, false)};
}

Result<UploadPartResponse> Adapter::UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                                   const ObjectPointer& destination, const std::string& upload_id,
                                                   int part_number) {
  return copyPart(ctx, source, destination, upload_id, part_number, "");
}

Result<UploadPartResponse> Adapter::UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                        const ObjectPointer& destination, const std::string& upload_id,
                                                        int part_number, int64_t start, int64_t end) {
  // Both ends are inclusive, as in an HTTP Range header: start 0 and end 1023 give "bytes=0-1023",
  // which is 1024 bytes. The order of start and end is not checked here.
  return copyPart(ctx, source, destination, upload_id, part_number, fmt::format("bytes={}-{}", start, end));
}

// Copies an object inside S3 with a single request to the destination bucket. The adapter's own
// encryption headers go with it, since the copy is a new object with its own encryption settings.
Error Adapter::Copy(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination) {
  OperationReport report("Copy", source.StorageID);
  auto copy_source = CopySource(source);
  if (!copy_source) {
    report.Failed();
    return copy_source.error();
  }
  auto addr = extractParamsFromObj(destination);
  if (!addr) {
    report.Failed();
    return addr.error();
  }
  auto out =
      clients_->Get(ctx, addr->bucket)->CopyObject(ctx, addr->bucket, addr->key, *copy_source, EncryptionHeaders());
  if (out) return Error();
  report.Failed();
  logging::FromContext(ctx).WithError(out.error()).Error("failed to copy S3 object");
  // Turns S3's InvalidRequest code into ErrInvalidCopyRequest, so callers can match on it without
  // knowing S3 codes, and keeps S3's message in the text. Other errors are returned unchanged.
  if (const auto* se = errors::As<ServiceError>(out.error()); se != nullptr && se->Code == "InvalidRequest") {
    return errors::WithCauses(ErrInvalidCopyRequest.Message() + ": " + se->Message, {ErrInvalidCopyRequest});
  }
  return out.error();
}

// Opens an upload and returns the ID that the later part, list, complete and abort calls must
// pass. Encryption and storage class are settled here, because the parts do not carry them.
Result<CreateMultiPartUploadResponse> Adapter::CreateMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                     const CreateMultiPartUploadOpts& opts) {
  OperationReport report("CreateMultiPartUpload", obj.StorageID);
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  auto headers = EncryptionHeaders();
  headers.emplace_back("content-type", "");
  const auto expires = std::chrono::system_clock::now() + pre_signed_expiry_;
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(expires));
  // HTTP dates are in GMT, hence gmtime_r, which also writes to a local struct instead of the
  // shared one of gmtime. The result looks like "Thu, 01 Jan 1970 00:00:00 GMT"; its 29 characters
  // fit the buffer, and strftime's return value gives the string its length.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  headers.emplace_back("expires", std::string(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm)));
  // With no class given the header is left out and S3 applies its own default.
  if (opts.StorageClass) headers.emplace_back("x-amz-storage-class", *opts.StorageClass);
  auto out = clients_->Get(ctx, addr->bucket)->CreateMultipartUpload(ctx, addr->bucket, addr->key, headers);
  if (!out) {
    report.Failed();
    return Fail(out.error());
  }
  logging::FromContext(ctx)
      .WithFields({{"upload_id", out->first},
                   {"qualified_ns", addr->qk.StorageNamespace},
                   {"qualified_key", addr->qk.Key},
                   {"key", obj.Identifier}})
      .Debug("created multipart upload");
  // Both flags are set, so this answer can report all five encryption fields, the context
  // included.
  return CreateMultiPartUploadResponse{.UploadID = out->first,
                                       .ServerSideHeader = ServerSideHeader(out->second, true, true)};
}

Error Adapter::AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) {
  OperationReport report("AbortMultiPartUpload", obj.StorageID);
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return addr.error();
  }
  // Aborting discards the parts stored so far, and the upload ID cannot be used afterwards.
  Error err = clients_->Get(ctx, addr->bucket)->AbortMultipartUpload(ctx, addr->bucket, addr->key, upload_id);
  const auto log = logging::FromContext(ctx).WithFields({{"upload_id", upload_id},
                                                         {"qualified_ns", addr->qk.StorageNamespace},
                                                         {"qualified_key", addr->qk.Key},
                                                         {"key", obj.Identifier}});
  if (err) {
    report.Failed();
    log.Error("Failed to abort multipart upload");
    return err;
  }
  log.Debug("aborted multipart upload");
  return Error();
}

// Joins the uploaded parts into one object, then asks S3 for the facts the completion answer
// lacks. The caller gets the ETag from the first request and the time and size from the second.
Result<CompleteMultiPartUploadResponse> Adapter::CompleteMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                         const std::string& upload_id,
                                                                         const MultipartUploadCompletion& completion) {
  OperationReport report("CompleteMultiPartUpload", obj.StorageID);
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  std::vector<std::pair<int, std::string>> parts;
  // The parts are sent in the order given. S3 demands ascending part numbers and nothing sorts
  // them here, so the caller must.
  for (const auto& p : completion.Part) parts.emplace_back(p.PartNumber, p.ETag);
  // Kept in a variable because the HEAD request below goes to the same bucket and can reuse the
  // client without a second lookup.
  auto client = clients_->Get(ctx, addr->bucket);
  auto done = client->CompleteMultipartUpload(ctx, addr->bucket, addr->key, upload_id, parts);
  const auto log = logging::FromContext(ctx).WithFields({{"upload_id", upload_id},
                                                         {"qualified_ns", addr->qk.StorageNamespace},
                                                         {"qualified_key", addr->qk.Key},
                                                         {"key", obj.Identifier}});
  if (!done) {
    report.Failed();
    log.WithError(done.error()).Error("CompleteMultipartUpload failed");
    return Fail(done.error());
  }
  log.Debug("completed multipart upload");
  // The completion answer carries neither modification time nor size. The object already exists at
  // this point, so an error from this request does not mean that the upload is still open.
  auto head = client->HeadObject(ctx, addr->bucket, addr->key, "");
  if (!head) {
    report.Failed();
    return Fail(head.error());
  }
  // With both flags off, customer-key fields and the context are dropped; what can remain is the
  // encryption type and the KMS key ID. A missing content length is reported as 0.
  return CompleteMultiPartUploadResponse{.ETag = TrimQuotes(done->ETag),
                                         .MTime = head->LastModified,
                                         .ContentLength = head->ContentLength.value_or(0),
                                         .ServerSideHeader = ServerSideHeader(done->Headers, false, false)};
}

// Returns one page of the parts uploaded so far. While IsTruncated is true, the caller passes
// NextPartNumberMarker back as PartNumberMarker to get the next page.
Result<ListPartsResponse> Adapter::ListParts(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id,
                                             const ListPartsOpts& opts) {
  OperationReport report("ListParts", obj.StorageID);
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  auto out = clients_->Get(ctx, addr->bucket)
                 ->ListParts(ctx, addr->bucket, addr->key, upload_id, opts.MaxParts, opts.PartNumberMarker);
  const auto log = logging::FromContext(ctx);
  if (!out) {
    report.Failed();
    log.WithError(out.error())
        .WithFields({{"upload_id", upload_id},
                     {"qualified_ns", addr->qk.StorageNamespace},
                     {"qualified_key", addr->qk.Key},
                     {"key", obj.Identifier},
                     {"max_parts", opts.MaxParts ? std::to_string(*opts.MaxParts) : std::string()},
                     {"part_number_marker", opts.PartNumberMarker.value_or("")}})
        .Error("ListParts failed");
    return Fail(out.error());
  }
  // An answer that does not say whether it is truncated is taken as the last page, which ends the
  // caller's paging loop.
  ListPartsResponse rsp{
      .Parts = {}, .NextPartNumberMarker = out->NextPartNumberMarker, .IsTruncated = out->IsTruncated.value_or(false)};
  for (auto& p : out->Parts) {
    // Trimmed as in UploadPart, so an ETag from a listing compares equal to the one returned at
    // upload time.
    p.ETag = TrimQuotes(p.ETag);
    rsp.Parts.push_back(std::move(p));
  }
  log.WithField("num_parts", static_cast<int64_t>(rsp.Parts.size())).Debug("list multipart upload parts");
  return rsp;
}

// Pages through the open uploads with two markers. One key can have several uploads, so the next
// call needs both the key marker and the upload ID marker to continue at the right place.
Result<ListMultipartUploadsResponse> Adapter::ListMultipartUploads(const Context& ctx, const ObjectPointer& obj,
                                                                   const ListMultipartUploadsOpts& opts) {
  OperationReport report("ListMultipartUploads", obj.StorageID);
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  auto out =
      clients_->Get(ctx, addr->bucket)
          ->ListMultipartUploads(ctx, addr->bucket, addr->key, opts.MaxUploads, opts.UploadIDMarker, opts.KeyMarker);
  if (!out) {
    report.Failed();
    logging::FromContext(ctx)
        .WithError(out.error())
        .WithFields(
            {{"qualified_ns", addr->qk.StorageNamespace}, {"qualified_key", addr->qk.Key}, {"key", obj.Identifier}})
        .Error("List multipart uploads failed");
    return Fail(out.error());
  }
  // As in ListParts, a missing truncation flag ends the paging.
  return ListMultipartUploadsResponse{.Uploads = std::move(out->Uploads),
                                      .NextUploadIDMarker = out->NextUploadIdMarker,
                                      .NextKeyMarker = out->NextKeyMarker,
                                      .IsTruncated = out->IsTruncated.value_or(false),
                                      .MaxUploads = out->MaxUploads};
}

Result<PreSignedURL> Adapter::GetPreSignedURL(const Context& ctx, const ObjectPointer& obj, PreSignMode mode,
                                              const std::string& filename) {
  // Checked before the report is created, so a refused call does not show up in the metrics.
  if (disable_pre_signed_) return Fail(ErrOperationNotSupported);
  OperationReport report("GetPreSignedURL", obj.StorageID);
  // Read once, so that the expiry and the logged ttl are based on the same moment.
  const Time now = now_factory_();
  Time expiry = now + std::chrono::duration_cast<Time::duration>(pre_signed_expiry_);
  const auto log = logging::FromContext(ctx).WithFields(
      {{"operation", "GetPreSignedURL"},
       {"storage_id", obj.StorageID},
       {"namespace", obj.StorageNamespace},
       {"identifier", obj.Identifier},
       {"ttl", std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - now)}});
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    log.WithError(addr.error()).Error("could not resolve namespace");
    return Fail(addr.error());
  }
  aws::Pairs query;
  std::string method = "PUT";
  // Modes other than write sign a GET. The version and the download name apply to reads alone, and
  // they must be in the query before signing, because changing the query later breaks the
  // signature.
  if (mode != PreSignModeWrite) {
    method = "GET";
    if (!addr->version_id.empty()) query.emplace_back("versionId", addr->version_id);
    if (!filename.empty()) query.emplace_back("response-content-disposition", AttachmentDisposition(filename));
  }
  auto signed_url =
      clients_->Get(ctx, addr->bucket)
          ->Presign(ctx, method, addr->bucket, addr->key, query, PreSignedSeconds(), pre_signed_endpoint_);
  if (!signed_url) {
    report.Failed();
    log.WithError(signed_url.error()).Error("could not pre-sign request");
    return Fail(signed_url.error());
  }
  // A URL stops working when the credentials that signed it expire.
  if (signed_url->Credentials.CanExpire && signed_url->Credentials.Expires < expiry) {
    expiry = signed_url->Credentials.Expires + std::chrono::duration_cast<Time::duration>(session_expiry_window_);
  }
  return PreSignedURL{.URL = signed_url->URL, .Expiry = expiry};
}

// Signs a PUT for one part of an open upload, so a client can send the data straight to S3. The
// ETag then comes back to that client, which must supply it for the completion.
Result<std::string> Adapter::GetPresignUploadPartURL(const Context& ctx, const ObjectPointer& obj,
                                                     const std::string& upload_id, int part_number) {
  if (disable_pre_signed_) return Fail(ErrOperationNotSupported);
  OperationReport report("GetPresignUploadPartURL", obj.StorageID);
  const auto log = logging::FromContext(ctx).WithFields({{"operation", "GetPresignUploadPartURL"},
                                                         {"storage_id", obj.StorageID},
                                                         {"namespace", obj.StorageNamespace},
                                                         {"identifier", obj.Identifier}});
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    log.WithError(addr.error()).Error("Could not resolve namespace");
    return Fail(addr.error());
  }
  // Part number and upload ID are covered by the signature: a URL signed for part 3 cannot be
  // reused for part 4.
  auto signed_url = clients_->Get(ctx, addr->bucket)
                        ->Presign(ctx, "PUT", addr->bucket, addr->key,
                                  {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                                  PreSignedSeconds(), pre_signed_endpoint_);
  if (!signed_url) {
    report.Failed();
    return Fail(signed_url.error());
  }
  return signed_url->URL;
}

// The namespace argument is ignored, as the answer depends on the adapter's settings alone.
StorageNamespaceInfo Adapter::GetStorageNamespaceInfo(const std::string&) const {
  StorageNamespaceInfo info = DefaultStorageNamespaceInfo("s3");
  // Has to come before the multipart test below, which reads PreSignSupport.
  if (disable_pre_signed_) info.PreSignSupport = false;
  // Support in the UI needs both switches off: disabling pre-signing as a whole also rules it out
  // here, whatever the UI switch says.
  if (!disable_pre_signed_ui_ && !disable_pre_signed_) info.PreSignSupportUI = true;
  if (!disable_pre_signed_multipart_ && info.PreSignSupport) info.PreSignSupportMultipart = true;
  return info;
}

}  // namespace vexmor::block::s3
