/*
 * Carries a multipart upload from its creation to the commit of the target blob. Parts arrive as a
 * stream or as a copy from another blob; both ways end in the same staging of records, and the
 * ETag returned for the part is the key to them. Completion rebuilds the record ids from the ETags
 * the caller sends back, so the ETag must be formed alike on both sides. Uploads through
 * pre-signed URLs bypass the records: their block ids follow from the part numbers, and a prefix
 * on the upload id selects that route.
 */
#include "pkg/block/azure/adapter.h"

// Records and calls name only the fields they use; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Multipart uploads on block blobs: each part's data is staged as blocks on the target blob, and
// the list of its block ids and its size are staged, under an id derived from the part's MD5, on
// two companion blobs next to the target ("<path>_id" and "<path>_size"). Completion commits the
// companions in part order, reads them back, deletes them and commits the target's blocks.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "pkg/block/azure/adapter.h"
#include "pkg/block/azure/copier.h"
#include "pkg/block/azure/internal.h"
#include "pkg/block/digest.h"
#include "pkg/block/random.h"
#include "pkg/logging/logging.h"
#include "platform/text/text.h"

namespace vexmor::block::azure {

namespace {

// The upload id itself carries the mode: creation puts this in front of the blob path and
// completion looks for it. Changing the text would send uploads already begun down the wrong
// route.
constexpr std::string_view kPresignedPrefix = "presigned:";
constexpr int64_t kPartBlockSize = 1 << 20;
// A companion blob lists one line per block of the upload (at most 50,000 blocks of 89 bytes)
// or one number per part; anything larger was not written by this adapter.
constexpr size_t kMaxCompanionSize = 8 << 20;
// A block id of this upload takes 88 characters and a size at most 19 digits, so a line beyond
// this limit cannot be a record.
constexpr size_t kMaxLine = 64 * 1024;

// The quotes are part of what is encoded, so staging and completion must both pass the quoted
// form. A quoted MD5 is 34 bytes and gives 48 characters; equal lengths matter because the service
// wants the block ids of one blob to be equally long.
std::string RecordID(const std::string& quoted_etag) { return text::Base64Encode(quoted_etag); }

// Strips any number of quotes from both ends and leaves inner ones alone, so `abc` and `"abc"`
// both give `abc`.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Stages one part's records under the same id on both companions, which lets completion commit the
// two blobs with a single list of ids. The list of block ids goes first; if the size then fails,
// the part fails, and the block staged before stays uncommitted.
Error StageRecords(const Context& ctx, const ContainerClient& container, const std::string& path,
                   const std::string& record_id, const std::string& ids, int64_t size) {
  if (auto staged = container.NewBlobClient(path + "_id").StageBlock(ctx, record_id, ids); !staged) {
    return errors::Wrap(staged.error(), "failed staging part data");
  }
  // The newline ends the record, because the committed companion is the plain concatenation of the
  // parts' blocks: "1048576\n" and "5\n" would otherwise merge into one number.
  const std::string size_text = fmt::format("{}\n", size);
  if (auto staged = container.NewBlobClient(path + "_size").StageBlock(ctx, record_id, size_text); !staged) {
    return errors::Wrap(staged.error(), "failed staging part data");
  }
  return {};
}

// Stages a part's data blocks on the target and, instead of committing them, its records.
class MultipartBlockWriter final : public blockWriter {
 public:
  // The reader is kept by reference and must outlive the writer. Its hash and byte count are read
  // when the block list is committed.
  MultipartBlockWriter(HashingReader& reader, std::shared_ptr<ContainerClient> container, std::string path)
      : reader_(reader),
        container_(std::move(container)),
        path_(std::move(path)),
        to_(container_->NewBlobClient(path_)) {}

  Result<StageResult> StageBlock(const Context& ctx, const std::string& id, std::string_view body) override {
    return to_.StageBlock(ctx, id, body);
  }

  Result<CommitResult> CommitBlockList(const Context& ctx, const std::vector<std::string>& ids,
                                       const std::optional<std::string>&) override {
    // The hash is final only once the whole part has passed through the reader, so this must run
    // after the last read. The quoted form is kept because the record id is made from it.
    etag_ = "\"" + reader_.Md5->HexSum() + "\"";
    // The order of the ids is the order of the data within the part. Completion copies it
    // unchanged into the target's block list.
    std::string list;
    for (const auto& id : ids) list += id + "\n";
    // A part of zero bytes stages no block: its record is a lone "\n", which completion skips.
    if (ids.empty()) list = "\n";
    if (Error err = StageRecords(ctx, *container_, path_, RecordID(etag_), list, reader_.CopiedSize)) return Fail(err);
    return CommitResult{};
  }

  // Empty until CommitBlockList has run.
  const std::string& etag() const { return etag_; }

 private:
  HashingReader& reader_;
  std::shared_ptr<ContainerClient> container_;
  std::string path_;
  BlobClient to_;
  std::string etag_;
};

// Builds a version 4 UUID in the first 16 bytes and leaves the other 48 zero. The 64 bytes encode
// to 88 characters, which with the newline makes the 89 bytes per line that the companion limit
// counts on.
std::string generateRandomBlockID() {
  std::string u(64, '\0');
  if (RandomBytes(std::span<char>(u.data(), 16))) Panic("random source failed");
  // These two lines set the UUID's version and variant bits and keep the remaining random ones:
  // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  u[6] = static_cast<char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<char>((u[8] & 0x3f) | 0x80);
  return text::Base64Encode(u);
}

// Commits the companion blob with the parts' records, reads it back line by line and deletes it.
Result<std::vector<std::string>> ReadCompanion(const Context& ctx, const ContainerClient& container,
                                               const std::string& name, const std::vector<std::string>& records,
                                               std::string_view delete_failure) {
  const BlobClient blob = container.NewBlobClient(name);
  // Until this commit the records are just staged blocks and cannot be downloaded. The order of
  // the ids given here becomes the order of the lines read back, and an id that was never staged
  // makes the service refuse the list.
  if (auto committed = blob.CommitBlockList(ctx, records); !committed) return Fail(committed.error());
  auto rsp = blob.Download(ctx, 0, 0);
  if (!rsp) return Fail(rsp.error());
  auto data = ReadLimited(**rsp, kMaxCompanionSize);
  if (!data) return Fail(errors::Wrapf(data.error(), "read {}", name));
  std::vector<std::string> lines;
  size_t pos = 0;
  // A final newline adds no empty line, and a last line without one still counts: "a\nb" and
  // "a\nb\n" both give a and b, while a lone "\n" gives one empty line.
  while (pos < data->size()) {
    size_t end = data->find('\n', pos);
    if (end == std::string::npos) end = data->size();
    std::string line = data->substr(pos, end - pos);
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > kMaxLine) return Fail(errors::Errorf("{}: line too long", name));
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  // The lines are already in memory, so a leftover companion does not harm the result; the failure
  // is logged and the completion goes on.
  if (Error err = blob.Delete(ctx)) {
    logging::FromContext(ctx).WithField("blob_url", blob.URL()).WithError(err).Warn(delete_failure);
  }
  return lines;
}

Result<CompleteMultiPartUploadResponse> completeMultipart(const Context& ctx, std::vector<MultipartPart> parts,
                                                          const ContainerClient& container, const std::string& path) {
  // The block list decides the order of the bytes, so parts are sorted whatever order the caller
  // sent. Entries with equal numbers keep the caller's order.
  std::ranges::stable_sort(parts, {}, &MultipartPart::PartNumber);
  std::vector<std::string> records;
  // Trimming and quoting again brings ETags with and without quotes to the form used when the part
  // was staged. Without this the record id would differ and the companion's commit would not find
  // it.
  for (const auto& part : parts) records.push_back(RecordID("\"" + TrimQuotes(part.ETag) + "\""));
  auto lines = ReadCompanion(ctx, container, path + "_id", records, "Failed to delete multipart ids data file");
  if (!lines) return Fail(lines.error());
  std::vector<std::string> ids;
  // Drops the lone newline that stands for a part of zero bytes; an empty id must not reach the
  // commit.
  for (auto& line : *lines) {
    if (!line.empty()) ids.push_back(std::move(line));
  }
  auto sizes = ReadCompanion(ctx, container, path + "_size", records, "Failed to delete multipart size data file");
  if (!sizes) return Fail(sizes.error());
  int64_t total = 0;
  for (const auto& line : *sizes) {
    int64_t n = 0;
    // The whole line has to be one non-negative number. An empty line, "12a", "-1" and a value
    // beyond 64 bits each fail the completion before the target is committed.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (ec != std::errc() || end != line.data() + line.size() || n < 0) {
      return Fail(errors::Errorf("parse part size {}: invalid syntax", text::Quote(line)));
    }
    total += n;
  }
  // The target's data becomes visible here, after both companions have been read and parsed.
  auto committed = container.NewBlobClient(path).CommitBlockList(ctx, ids);
  if (!committed) return Fail(committed.error());
  return CompleteMultiPartUploadResponse{.ETag = committed->ETag.value_or(""),
                                         .MTime = committed->LastModified,
                                         .ContentLength = total,
                                         .ServerSideHeader = {}};
}

// Completes an upload whose parts went straight to the service. The block ids are computed from
// the part numbers, so the ETags in the list play no role, and the numbers must be those the part
// URLs were made for.
Result<CompleteMultiPartUploadResponse> completePresignedMultipart(const Context& ctx, std::vector<MultipartPart> parts,
                                                                   const ContainerClient& container,
                                                                   const std::string& path) {
  std::ranges::stable_sort(parts, {}, &MultipartPart::PartNumber);
  std::vector<std::string> ids;
  for (const auto& part : parts) ids.push_back(internal::presignedPartBlockID(part.PartNumber));
  const BlobClient blob = container.NewBlobClient(path);
  auto committed = blob.CommitBlockList(ctx, ids);
  if (!committed) return Fail(errors::Wrap(committed.error(), "commit block list"));
  // No sizes were recorded for these parts, so the length is asked of the committed blob. An error
  // here does not undo the commit.
  auto props = blob.GetProperties(ctx);
  if (!props) return Fail(errors::Wrap(props.error(), "get blob properties after commit"));
  return CompleteMultiPartUploadResponse{.ETag = committed->ETag.value_or(""),
                                         .MTime = committed->LastModified,
                                         .ContentLength = props->ContentLength.value_or(0),
                                         .ServerSideHeader = {}};
}

}  // namespace

// Sends no upload request to the service: the id is the blob's path, with the prefix in pre-signed
// mode, so "a/b" gives "presigned:a/b". Uncommitted blocks need no blob to exist beforehand.
Result<CreateMultiPartUploadResponse> Adapter::CreateMultiPartUpload(const Context&, const ObjectPointer& obj,
                                                                     const CreateMultiPartUploadOpts& opts) {
  OperationReport report(Histograms(), "CreateMultiPartUpload", obj.StorageID);
  auto info = resolveBlobURLInfo(obj);
  if (!info) {
    report.Failed();
    return Fail(info.error());
  }
  return CreateMultiPartUploadResponse{
      .UploadID = (opts.Presigned ? std::string(kPresignedPrefix) : std::string()) + info->BlobPath,
      .ServerSideHeader = {}};
}

// The part number is not used here. A part's place is settled at completion, from the numbers
// listed there.
Result<UploadPartResponse> Adapter::UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t, Reader& reader,
                                               const std::string&, int) {
  OperationReport report(Histograms(), "UploadPart", obj.StorageID);
  // The lambda gathers the early returns in one result, so the report is marked as failed in a
  // single place.
  auto run = [&]() -> Result<UploadPartResponse> {
    auto info = resolveBlobURLInfo(obj);
    if (!info) return Fail(info.error());
    auto container = client_cache_->NewContainerClient(info->StorageAccount, info->ContainerName);
    if (!container) return Fail(container.error());
    // The hash and the size are taken while the data streams through, so the part is read once and
    // its ETag is known only after the copy.
    auto hashing = NewHashingReader(reader, {HashTypeMD5});
    MultipartBlockWriter writer(*hashing, *container, info->BlobPath);
    auto done = copyFromReader(ctx, *hashing, writer, {.BlockSize = kPartBlockSize, .Concurrency = 1});
    if (!done) return Fail(done.error());
    return UploadPartResponse{.ETag = TrimQuotes(writer.etag()), .ServerSideHeader = {}};
  };
  auto out = run();
  if (!out) report.Failed();
  return out;
}

Result<UploadPartResponse> Adapter::UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                                   const ObjectPointer& destination, const std::string&, int) {
  OperationReport report(Histograms(), "UploadCopyPart", source.StorageID);
  // A count of 0 stands for the whole source.
  auto out = copyPartRange(ctx, source, destination, 0, 0);
  if (!out) report.Failed();
  return out;
}

Result<UploadPartResponse> Adapter::UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                        const ObjectPointer& destination, const std::string&, int,
                                                        int64_t start, int64_t end) {
  OperationReport report(Histograms(), "UploadCopyPartRange", source.StorageID);
  // Both ends are inclusive: 0-9 is ten bytes, and equal ends mean one byte. The check keeps the
  // count at 1 or more, since 0 would turn a range into a copy of the whole source.
  if (start < 0 || end < start) {
    report.Failed();
    return Fail(errors::Errorf("invalid range {}-{}", start, end));
  }
  auto out = copyPartRange(ctx, source, destination, start, end - start + 1);
  if (!out) report.Failed();
  return out;
}

// Stages a range of the source as one block on the destination, the service fetching the data
// itself, and then writes the records a streamed part would have. Completion therefore treats both
// kinds alike.
Result<UploadPartResponse> Adapter::copyPartRange(const Context& ctx, const ObjectPointer& source,
                                                  const ObjectPointer& destination, int64_t offset, int64_t count) {
  auto src = resolveBlobURLInfo(source);
  if (!src) return Fail(src.error());
  auto dst = resolveBlobURLInfo(destination);
  if (!dst) return Fail(dst.error());
  auto dst_container = client_cache_->NewContainerClient(dst->StorageAccount, dst->ContainerName);
  if (!dst_container) return Fail(errors::Wrap(dst_container.error(), "copy part: get destination client"));
  auto src_container = client_cache_->NewContainerClient(src->StorageAccount, src->ContainerName);
  if (!src_container) return Fail(errors::Wrap(src_container.error(), "copy part: get source client"));
  const BlobClient src_blob = (*src_container)->NewBlobClient(src->BlobPath);
  // A part copied whole records the source's real length, so that the completed upload reports
  // the size it has.
  int64_t size = count;
  if (count == 0) {
    auto props = src_blob.GetProperties(ctx);
    if (!props) return Fail(props.error());
    size = std::max<int64_t>(0, props->ContentLength.value_or(0) - offset);
  }
  // The service reads the source with the rights the source URL carries: a private source needs a
  // signed one. Without pre-signing only public sources can be copied.
  std::string source_url = src_blob.URL();
  if (!disable_pre_signed_) {
    // Read is the sole permission granted, and the empty file name leaves the content disposition
    // out.
    auto signed_url = getPreSignedURL(ctx, source, vexmor::azure::BlobPermissions{.Read = true}, "");
    if (!signed_url) return Fail(signed_url.error());
    source_url = signed_url->URL;
  }
  const std::string block_id = generateRandomBlockID();
  auto staged =
      (*dst_container)->NewBlobClient(dst->BlobPath).StageBlockFromURL(ctx, block_id, source_url, offset, count);
  if (!staged) return Fail(staged.error());
  // The ETag comes from the MD5 the service answers with, as the data does not pass through this
  // process. It takes the same quoted hex form as a streamed part's.
  const std::string etag = "\"" + HexEncode(staged->ContentMD5.value_or("")) + "\"";
  // The record holds a single id, since the copy staged one block. The data is staged first, so a
  // failed copy leaves no record behind.
  if (Error err = StageRecords(ctx, **dst_container, dst->BlobPath, RecordID(etag), block_id + "\n", size)) {
    return Fail(err);
  }
  return UploadPartResponse{.ETag = TrimQuotes(etag), .ServerSideHeader = {}};
}

// Picks the route by the upload id's prefix. The blob path is taken from the object again and not
// from the id, so the object must be the one the upload was created for.
Result<CompleteMultiPartUploadResponse> Adapter::CompleteMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                         const std::string& upload_id,
                                                                         const MultipartUploadCompletion& completion) {
  OperationReport report(Histograms(), "CompleteMultiPartUpload", obj.StorageID);
  auto run = [&]() -> Result<CompleteMultiPartUploadResponse> {
    auto info = resolveBlobURLInfo(obj);
    if (!info) return Fail(info.error());
    auto container = client_cache_->NewContainerClient(info->StorageAccount, info->ContainerName);
    if (!container) return Fail(container.error());
    if (upload_id.starts_with(kPresignedPrefix)) {
      return completePresignedMultipart(ctx, completion.Part, **container, info->BlobPath);
    }
    return completeMultipart(ctx, completion.Part, **container, info->BlobPath);
  };
  auto out = run();
  if (!out) report.Failed();
  return out;
}

}  // namespace vexmor::block::azure
