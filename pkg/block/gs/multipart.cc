// Multipart uploads from ordinary objects: the marker "<upload>.multipart" records an upload, each
// part is the object "<upload>.part_NNNNN", and completion composes the parts into the target,
// through intermediate objects "<first source>_<level>" when there are more than 32. The upload ID
// is the target's object name, so every upload's state is the set of its objects in the bucket.

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/block/gs/adapter.h"
#include "pkg/block/gs/internal.h"
#include "pkg/logging/logging.h"

namespace vexmor::block::gs {

using internal::MarkerName;
using internal::PartETag;
using internal::PartName;
using internal::Report;

namespace {

// A part listing fails once it has collected more part objects than this.
constexpr size_t kMaxPartObjects = 10000;

// "<anything>.part_NNNNN": longer than 10 characters, ".part_" ending five before the end.
bool IsPartName(std::string_view name) { return name.size() > 10 && name.substr(name.size() - 11, 6) == ".part_"; }

// Strips quotes from both ends until none is left, so "abc", with or without its quotes, gives
// abc, and a string of quotes alone becomes empty. Quotes in the middle stay.
std::string TrimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// Adds the bucket and upload ID to the cause. Callers can still match the cause with errors::Is,
// as with ErrMaximumMultipartObjectReached.
Error Listing(const std::string& bucket, const std::string& upload_id, const Error& cause) {
  return errors::Wrapf(cause, "listing bucket '{}' upload '{}'", bucket, upload_id);
}

}  // namespace

// One page of a part listing, sorted by name. next_marker is the name of the first part left out
// and is set only when such a part was seen, so its presence alone means the page was cut short.
struct Adapter::PartList {
  std::vector<gcs::ObjectAttrs> parts;
  std::optional<std::string> next_marker;
};

// Reads the number back out of a name built by PartName. A name of the wrong shape fails with
// ErrInvalidPartName. One of the right shape but with a non-digit among its last five characters,
// such as "obj.part_00x01", fails with a separate parse error.
Result<int> extractPartNumber(const std::string& name) {
  if (!IsPartName(name)) {
    return Fail(errors::WithCauses(fmt::format("invalid part name '{}': {}", name, ErrInvalidPartName.Message()),
                                   {ErrInvalidPartName}));
  }
  // IsPartName has established that the name is longer than 10 characters, so the last five exist.
  const std::string digits = name.substr(name.size() - 5);
  // The lambda takes unsigned char because std::isdigit is undefined for negative char values,
  // which bytes outside ASCII can give.
  if (!std::ranges::all_of(digits, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return Fail(
        errors::Errorf("invalid part number in filename: strconv.Atoi: parsing \"{}\": invalid syntax", digits));
  }
  // Five decimal digits reach at most 99999, so std::stoi can't overflow or throw here. Leading
  // zeros don't make it octal: "00042" gives 42.
  return std::stoi(digits);
}

// ---- creating and writing parts ----

Result<CreateMultiPartUploadResponse> Adapter::CreateMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                     const CreateMultiPartUploadOpts&) {
  // Starting an upload writes one small marker object whose content is the target's object name.
  // That name is also returned as the upload ID, so creating an upload twice for the same object
  // gives the same ID and the same marker name.
  Report report("CreateMultiPartUpload", obj.StorageID);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  const auto& [bucket, object] = *params;
  StringReader content(object);
  auto marker = upload(ctx, bucket, MarkerName(object), content, "io.WriteString", "writer.Close");
  if (!marker) return report.Fail(marker.error());
  logging::FromContext(ctx)
      .WithFields({{"upload_id", object}, {"qualified_ns", bucket}, {"qualified_key", object}, {"key", obj.Identifier}})
      .Debug("created multipart upload");
  return CreateMultiPartUploadResponse{.UploadID = object, .ServerSideHeader = {}};
}

// Looks up a part just written and reports its MD5 as the ETag. Validation at completion derives
// its value through the same PartETag, so the ETag handed out here is the one the client must send
// back.
Result<UploadPartResponse> Adapter::partETag(const Context& ctx, const std::string& bucket, const std::string& part) {
  auto attrs = client_->Attrs(ctx, bucket, part, ServerSideEncryptionCustomerSupplied_);
  if (!attrs) return Fail(errors::Wrap(attrs.error(), "object.Attrs"));
  return UploadPartResponse{.ETag = PartETag(*attrs), .ServerSideHeader = {}};
}

// Stores the part under a name built from upload_id and part_number; obj supplies the bucket.
// Sending the same part number again therefore writes to the same object name.
Result<UploadPartResponse> Adapter::UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t size,
                                               Reader& reader, const std::string& upload_id, int part_number) {
  Report report("UploadPart", obj.StorageID);
  // The size goes to the metrics only; the bytes stored are whatever reader yields.
  report.Size(size);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  const std::string part = PartName(upload_id, part_number);
  auto put = upload(ctx, params->first, part, reader, "io.Copy", "writer.Close");
  if (!put) return report.Fail(put.error());
  auto etag = partETag(ctx, params->first, part);
  if (!etag) return report.Fail(etag.error());
  return etag;
}

// Copies a whole object into a part on the service's side, so the bytes don't pass through this
// process. The metrics are reported under the source's storage ID.
Result<UploadPartResponse> Adapter::UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                                   const ObjectPointer& destination, const std::string& upload_id,
                                                   int part_number) {
  Report report("UploadCopyPart", source.StorageID);
  auto dst = extractParamsFromObj(destination);
  if (!dst) return report.Fail(dst.error());
  const std::string part = PartName(upload_id, part_number);
  auto src = extractParamsFromObj(source);
  if (!src) return report.Fail(errors::Wrap(src.error(), "resolve source"));
  // The source is read with the key chosen for it, while the new part is written under
  // WriteOptions. The two are separate arguments because source and part may differ in encryption.
  const gcs::EncryptionKey key = withReadHandle(ctx, src->first, src->second);
  auto copied = client_->Copy(ctx, src->first, src->second, key, dst->first, part, WriteOptions());
  // The copy returns the new object's attributes, so the ETag needs no second lookup, unlike after
  // upload.
  if (!copied) return report.Fail(errors::Wrap(copied.error(), "CopierFrom"));
  return UploadPartResponse{.ETag = PartETag(*copied), .ServerSideHeader = {}};
}

// Reads the range through GetRange and uploads it as a part, so these bytes do pass through this
// process. Both start and end are included: 2 to 4 of "0123456789" stores "234".
Result<UploadPartResponse> Adapter::UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                        const ObjectPointer& destination, const std::string& upload_id,
                                                        int part_number, int64_t start, int64_t end) {
  Report report("UploadCopyPartRange", source.StorageID);
  auto dst = extractParamsFromObj(destination);
  if (!dst) return report.Fail(dst.error());
  const std::string part = PartName(upload_id, part_number);
  auto range = GetRange(ctx, source, start, end);
  if (!range) return report.Fail(errors::Wrap(range.error(), "GetRange"));
  // range holds a pointer to the reader, hence the double dereference. The result is checked only
  // after the reset below, so the reader is released on failure as well as on success.
  auto put = upload(ctx, dst->first, part, **range, "copy", "WriterClose");
  range->reset();  // the range's connection is released here; nothing can fail in that
  if (!put) return report.Fail(put.error());
  auto etag = partETag(ctx, dst->first, part);
  if (!etag) return report.Fail(etag.error());
  return etag;
}

// ---- listing and validating parts ----

Result<Adapter::PartList> Adapter::listMultipartUploadParts(const Context& ctx, const std::string& bucket,
                                                            const std::string& upload_id,
                                                            std::optional<int32_t> max_parts,
                                                            std::optional<std::string> part_number_marker) {
  // The prefix ends in ".part_", which keeps the marker and the target out of the listing.
  // StartOffset is inclusive, so a page resumes with the very part named by the marker.
  auto it = client_->List(ctx, bucket,
                          gcs::ListQuery{.Prefix = upload_id + ".part_",
                                         .Delimiter = "/",
                                         .StartOffset = part_number_marker.value_or(""),
                                         .Fields = {"name", "etag", "md5Hash", "size", "updated"},
                                         .PageSize = 0});
  PartList list;
  for (;;) {
    auto next = it->Next();
    if (!next) return Fail(Listing(bucket, upload_id, next.error()));
    if (!*next) break;
    gcs::ObjectAttrs& attrs = **next;
    // Intermediate objects share the prefix but end in a level, as in "obj.part_00001_1", and are
    // skipped here. So are parts numbered past 99999, whose six digits push ".part_" out of place.
    if (!IsPartName(attrs.Name)) continue;
    // Checked before the part is added, and with a strict comparison: 10001 parts are still
    // accepted, and the 10002nd ends the listing with an error.
    if (list.parts.size() > kMaxPartObjects) return Fail(Listing(bucket, upload_id, ErrMaximumMultipartObjectReached));
    // A negative max_parts counts as 0, and cmp_greater_equal compares the unsigned size with the
    // signed limit correctly. With a limit of 2 and five parts, 00001 and 00002 are kept and 00003
    // becomes the marker. With exactly two parts the loop ends first and no marker is set.
    if (max_parts && std::cmp_greater_equal(list.parts.size(), std::max<int32_t>(*max_parts, 0))) {
      list.next_marker = attrs.Name;
      break;
    }
    list.parts.push_back(std::move(attrs));
  }
  // The numbers are zero-padded to five digits, so name order is part-number order. Validation
  // compares by position and composition joins in this order.
  std::ranges::sort(list.parts, {}, &gcs::ObjectAttrs::Name);
  return list;
}

namespace {

// Compares the client's list with the stored parts position by position. The client must name
// every stored part, in ascending order and with its ETag; an empty Error means they agree. Two
// empty lists agree too, and that case fails later, at composition.
Error validateMultipartUploadParts(const std::string& upload_id, const MultipartUploadCompletion& completion,
                                   const std::vector<gcs::ObjectAttrs>& parts) {
  // The counts are compared first because the loop below indexes both lists with the same i.
  if (completion.Part.size() != parts.size()) {
    return errors::WithCauses(fmt::format("part list mismatch - expected {} parts, got {}: {}", parts.size(),
                                          completion.Part.size(), ErrPartListMismatch.Message()),
                              {ErrPartListMismatch});
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const MultipartPart& requested = completion.Part[i];
    if (PartName(upload_id, requested.PartNumber) != parts[i].Name) {
      return errors::Wrapf(ErrMismatchPartName, "invalid part at position {}", i);
    }
    // Only the client's ETag is trimmed, since clients may send it quoted while PartETag yields
    // bare hex.
    if (TrimQuotes(requested.ETag) != PartETag(parts[i])) {
      return errors::Wrapf(ErrMismatchPartETag, "invalid part at position {}", i);
    }
  }
  return {};
}

}  // namespace

// Lists without limit or marker, because a partial page would fail the count check against a full
// completion list. The names returned are the stored ones in ascending order, ready for
// ComposeAll.
Result<std::vector<std::string>> Adapter::getPartNamesWithValidation(const Context& ctx, const std::string& bucket,
                                                                     const std::string& upload_id,
                                                                     const MultipartUploadCompletion& completion) {
  auto list = listMultipartUploadParts(ctx, bucket, upload_id, std::nullopt, std::nullopt);
  if (!list) return Fail(list.error());
  if (Error err = validateMultipartUploadParts(upload_id, completion, list->parts)) return Fail(err);
  std::vector<std::string> names;
  names.reserve(list->parts.size());
  for (const auto& part : list->parts) names.push_back(part.Name);
  return names;
}

// ---- composition ----

Result<std::optional<gcs::ObjectAttrs>> ComposeAll(const std::string& target, const std::vector<std::string>& parts,
                                                   const ComposeFunc& composeFunc) {
  // Reduces the list level by level until at most 32 names remain, then composes those into the
  // target. With 1025 parts, level 1 makes 32 objects and carries part 1025 over, giving 33 names;
  // level 2 composes the first 32 and carries it again; the target is built from the last two.
  // composeFunc is called from several threads at once and must allow that.
  std::vector<std::string> names = parts;
  for (int level = 1; names.size() > kMaxComposeSources; ++level) {
    std::vector<std::string> next;
    std::mutex mu;
    std::optional<Error> first_failure;  // guarded by mu
    {
      // Destroying a jthread joins it, so closing this scope waits for the whole level. mu and
      // first_failure are declared outside it because the tasks refer to them until then.
      std::vector<std::jthread> tasks;
      for (size_t i = 0; i < names.size(); i += kMaxComposeSources) {
        const size_t end = std::min(names.size(), i + kMaxComposeSources);
        std::vector<std::string> chunk(names.begin() + static_cast<ptrdiff_t>(i),
                                       names.begin() + static_cast<ptrdiff_t>(end));
        // A lone name, or a short last chunk that fits beside the names of the next level, is
        // carried over as it is rather than composed into an object of its own.
        if (chunk.size() == 1 ||
            (chunk.size() < kMaxComposeSources && next.size() + chunk.size() <= kMaxComposeSources)) {
          // With 40 parts, next holds one intermediate name when the chunk of 8 arrives; 1 + 8 is
          // within 32, so the 8 names go on directly and one composition is saved.
          next.insert(next.end(), chunk.begin(), chunk.end());
          continue;
        }
        // Built before chunk is moved into the task. Distinct first sources keep the names of a
        // level apart, and each level adds its own suffix: "t.part_00001_1" leads to
        // "t.part_00001_1_2".
        std::string intermediate = fmt::format("{}_{}", chunk.front(), level);
        // The name is appended here, not in the task, so the next level keeps the order of the
        // parts whichever composition finishes first.
        next.push_back(intermediate);
        tasks.emplace_back([&composeFunc, &mu, &first_failure, intermediate, chunk = std::move(chunk)] {
          auto composed = composeFunc(intermediate, chunk);
          if (composed) return;
          std::lock_guard lock(mu);
          // One error is kept per level and later ones are dropped. The other tasks aren't
          // cancelled and run to their end.
          if (!first_failure) first_failure = composed.error();
        });
      }
    }  // every task of the level has ended here
    // Must come before the next level, which would otherwise name an intermediate object that was
    // not written.
    if (first_failure) return Fail(*first_failure);
    names = std::move(next);
  }
  // Also reached with an empty list; composeFunc then decides the outcome.
  auto composed = composeFunc(target, names);
  if (!composed) return Fail(composed.error());
  return std::optional<gcs::ObjectAttrs>(*std::move(composed));
}

// Supplies ComposeAll with a function that composes in the bucket and then deletes the sources.
// The target is the object named by upload_id.
Result<gcs::ObjectAttrs> Adapter::composeMultipartUploadParts(const Context& ctx, const std::string& bucket,
                                                              const std::string& upload_id,
                                                              const std::vector<std::string>& part_names) {
  const ComposeFunc compose = [&](const std::string& target,
                                  const std::vector<std::string>& sources) -> Result<gcs::ObjectAttrs> {
    // Sources written with the customer key are composed with it: the service takes one key, the
    // target's, for the whole composition.
    for (const auto& source : sources) (void)withReadHandle(ctx, bucket, source);
    auto attrs = client_->Compose(ctx, bucket, target, sources, WriteOptions());
    if (!attrs) return Fail(attrs.error());
    // Sources are deleted only once their composition has succeeded. A failed delete is just
    // logged, because the composed object already holds the bytes; what stays behind still begins
    // with "<upload>.part_", so an abort of the same upload can remove it.
    for (const auto& source : sources) {
      if (Error err = client_->Delete(ctx, bucket, source)) {
        logging::FromContext(ctx)
            .WithFields({{"bucket", bucket}, {"parts", fmt::format("[{}]", fmt::join(sources, " "))}})
            .WithError(err)
            .Warn("Failed to delete multipart upload part while compose");
      }
    }
    return attrs;
  };
  auto attrs = ComposeAll(upload_id, part_names, compose);
  if (!attrs) return Fail(attrs.error());
  if (!*attrs) return Fail(ErrMissingTargetAttributes);
  return **attrs;
}

// ---- completing, aborting, listing ----

Result<CompleteMultiPartUploadResponse> Adapter::CompleteMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                         const std::string& upload_id,
                                                                         const MultipartUploadCompletion& completion) {
  // Validation runs before anything is written or deleted, so a rejected list leaves the parts in
  // place for another attempt. Composition follows, and the marker goes last.
  Report report("CompleteMultiPartUpload", obj.StorageID);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  const auto& [bucket, object] = *params;
  const auto log = logging::FromContext(ctx).WithFields(
      {{"upload_id", upload_id}, {"qualified_ns", bucket}, {"qualified_key", object}, {"key", obj.Identifier}});
  log.Debug("started multipart upload");
  auto names = getPartNamesWithValidation(ctx, bucket, upload_id, completion);
  if (!names) return report.Fail(names.error());
  // The result is written under upload_id; object serves only the log fields here. The two are the
  // same for an ID returned by CreateMultiPartUpload.
  auto target = composeMultipartUploadParts(ctx, bucket, upload_id, *names);
  if (!target) {
    log.WithError(target.error()).Error("CompleteMultipartUpload failed");
    return report.Fail(target.error());
  }
  // By now the target exists, so failing to delete the marker is logged and the completion still
  // succeeds. When composition fails, this line isn't reached and the marker stays.
  if (Error err = client_->Delete(ctx, bucket, MarkerName(upload_id))) {
    logging::FromContext(ctx).WithError(err).Warn("Failed to delete multipart upload marker");
  }
  log.Debug("completed multipart upload");
  return CompleteMultiPartUploadResponse{
      .ETag = target->ETag, .MTime = target->Created, .ContentLength = target->Size, .ServerSideHeader = {}};
}

// Deletes the upload's objects one by one while walking the listing. Finding nothing to delete is
// success, so an abort can be repeated.
Error Adapter::AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) {
  Report report("AbortMultiPartUpload", obj.StorageID);
  auto params = extractParamsFromObj(obj);
  // Fail yields an unexpected value for Result returns; this method returns a plain Error, so the
  // error is taken out of it.
  if (!params) return report.Fail(params.error()).error();
  const std::string& bucket = params->first;
  // The prefix also lists objects of other names that begin with the upload ID (the target itself,
  // "<target>2", a common prefix "<target>/"): only the marker and the names that begin with
  // "<upload>.part_" (parts and intermediate objects) are the upload's.
  const std::string marker = MarkerName(upload_id), parts = upload_id + ".part_";
  auto it = client_->List(
      ctx, bucket,
      gcs::ListQuery{.Prefix = upload_id, .Delimiter = "/", .StartOffset = "", .Fields = {}, .PageSize = 0});
  for (;;) {
    auto next = it->Next();
    if (!next) return errors::Wrapf(next.error(), "bucket({}).Objects()", bucket);
    if (!*next) return {};
    const std::string& name = (*next)->Name;
    if (name != marker && !name.starts_with(parts)) continue;
    // The first failed delete ends the abort and leaves the remaining objects; a later abort lists
    // again and goes on with them.
    if (Error err = client_->Delete(ctx, bucket, name)) {
      return errors::Wrapf(err, "bucket({}).object({}).Delete()", bucket, name);
    }
  }
}

// Returns one page of parts with numbers, ETags, times and sizes. A single name whose last five
// characters aren't all digits fails the whole call.
Result<ListPartsResponse> Adapter::ListParts(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id,
                                             const ListPartsOpts& opts) {
  Report report("ListParts", obj.StorageID);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  const std::string& bucket = params->first;
  // An upload without parts and an unknown upload list the same, so the marker is looked up to
  // tell them apart. Without it the call fails with the client's own error.
  if (auto marker = client_->Attrs(ctx, bucket, MarkerName(upload_id)); !marker) return report.Fail(marker.error());
  auto list = listMultipartUploadParts(ctx, bucket, upload_id, opts.MaxParts, opts.PartNumberMarker);
  if (!list) return report.Fail(list.error());
  ListPartsResponse response;
  for (const auto& part : list->parts) {
    auto number = extractPartNumber(part.Name);
    if (!number) return report.Fail(errors::Wrap(number.error(), "failed to extract part number"));
    response.Parts.push_back(
        MultipartPart{.ETag = PartETag(part), .PartNumber = *number, .LastModified = part.Updated, .Size = part.Size});
  }
  response.NextPartNumberMarker = list->next_marker;
  response.IsTruncated = list->next_marker.has_value();
  return response;
}

}  // namespace vexmor::block::gs
