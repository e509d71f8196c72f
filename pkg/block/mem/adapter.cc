/*
 * Serves block storage from maps held in State, found first by storage id and then by formatted
 * key or upload id. A typical call checks the address, takes the lock, derives the key, and reads
 * or replaces shared immutable strings. Multipart uploads gather parts in a separate map until
 * completion joins them into one object through the same Store step that Put and Copy use. The
 * lock is not recursive, so State's helpers and StorePart rely on the caller to hold it. Walkers
 * share State and can outlive the adapter.
 */
#include "pkg/block/mem/adapter.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <tuple>

#include "pkg/block/digest.h"
#include "pkg/block/random.h"

namespace vexmor::block::mem {

namespace {

using Bytes = std::shared_ptr<const std::string>;

struct PartInfo {
  Bytes data;
  Time last_modified;
  int64_t size = 0;
};

struct Upload {
  std::string id;
  std::string object_key;  // qualified key of the target when the upload was created
  Time initiated;
  // Ordered by part number, so plain iteration gives the assembly and listing order whatever order
  // the parts arrived in.
  std::map<int, PartInfo> parts;
};

Time Now() { return std::chrono::system_clock::now(); }

// Objects are stored by the formatted qualified key, so a relative identifier and its full
// "mem://" form reach the same object. An unresolvable pointer uses its identifier as is.
std::string GetKey(const ObjectPointer& obj) {
  auto key = DefaultResolveNamespace(obj.StorageNamespace, obj.Identifier, obj.IdentifierType);
  return key ? key->Format() : obj.Identifier;
}

Error VerifyObjectPointer(const ObjectPointer& obj) {
  constexpr std::string_view kPrefix = "mem://";
  if (!obj.StorageNamespace.empty()) {
    if (obj.StorageNamespace.starts_with(kPrefix)) return {};
    return errors::WithCauses(
        fmt::format("mem block adapter: {} storage namespace: {}", ErrInvalidAddress.Message(), obj.StorageNamespace),
        {ErrInvalidAddress});
  }
  if (obj.Identifier.starts_with(kPrefix)) return {};
  return errors::WithCauses(
      fmt::format("mem block adapter: {} identifier: {}", ErrInvalidAddress.Message(), obj.Identifier),
      {ErrInvalidAddress});
}

// The bytes start..end inclusive as a stream over the shared string.
Result<ReaderPtr> RangeReader(const Bytes& data, int64_t start, int64_t end);

// Fails every read: a range that starts before the object.
class NegativeOffsetReader final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail(errors::Wrap(ErrBadIndex, "read at negative offset")); }
};

Result<ReaderPtr> RangeReader(const Bytes& data, int64_t start, int64_t end) {
  // The error is put off until the stream is read: the call that asked for the range still
  // succeeds.
  if (start < 0) return ReaderPtr(std::make_unique<NegativeOffsetReader>());
  if (end < start) return ReaderPtr(std::make_unique<StringReader>(data, 0, 0));
  // Both ends are clamped to the object. For ten bytes, 8..20 gives begin 8 and stop 10, the last
  // two bytes; 12..20 gives 10 and 10, an empty stream.
  auto begin = static_cast<size_t>(std::min<int64_t>(start, static_cast<int64_t>(data->size())));
  // The minimum is taken before adding one, because callers pass the largest int64_t to mean the
  // end of the object and adding first would overflow.
  auto stop = static_cast<size_t>(std::min<int64_t>(end, static_cast<int64_t>(data->size()) - 1) + 1);
  return ReaderPtr(std::make_unique<StringReader>(data, begin, std::max(begin, stop)));
}

}  // namespace

// Writers need the mutex exclusively and readers need it shared; none of the methods here lock it.
struct Adapter::State {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::map<std::string, Bytes>> data;
  std::map<std::string, std::map<std::string, Upload>> mpu;
  std::map<std::string, std::map<std::string, Properties>> properties;

  // The object's bytes, or null. Caller holds a lock.
  Bytes Find(const std::string& storage_id, const std::string& key) const {
    auto space = data.find(storage_id);
    if (space == data.end()) return nullptr;
    auto it = space->second.find(key);
    return it == space->second.end() ? nullptr : it->second;
  }
  // The upload, or null; creates the storage id's upload map. Caller holds the write lock.
  Upload* FindUpload(const std::string& storage_id, const std::string& upload_id) {
    auto& uploads = mpu[storage_id];
    auto it = uploads.find(upload_id);
    return it == uploads.end() ? nullptr : &it->second;
  }
  // Lookup for callers holding only the shared lock: it uses find throughout, so the maps stay
  // unchanged while other readers are in them.
  const Upload* FindUploadShared(const std::string& storage_id, const std::string& upload_id) const {
    auto space = mpu.find(storage_id);
    if (space == mpu.end()) return nullptr;
    auto it = space->second.find(upload_id);
    return it == space->second.end() ? nullptr : &it->second;
  }
  // Replaces bytes and properties as a pair, so an object in one map has its entry in the other;
  // the caller holds the write lock.
  void Store(const std::string& storage_id, const std::string& key, Bytes bytes, Properties props) {
    data[storage_id][key] = std::move(bytes);
    properties[storage_id][key] = std::move(props);
  }
};

namespace {

// The walker reads the adapter's maps under its read lock for the whole walk.
class Walker final : public block::Walker {
 public:
  Walker(std::shared_ptr<Adapter::State> state, std::string storage_id)
      : state_(std::move(state)), storage_id_(std::move(storage_id)) {
    // True until a walk runs to its end; a walk stopped by an error from the callback leaves the
    // mark as it was.
    mark_.HasMore = true;
  }
  std::vector<ObjectStoreEntry> GetSkippedEntries() const override { return {}; }
  Mark Marker() const override { return mark_; }
  // The callback runs with the read lock held, so it must not call a method of the same adapter
  // that writes: that call would wait for a lock this thread already holds. An error from the
  // callback ends the walk and is returned as is.
  Error Walk(const Context&, const URL& uri, const WalkOptions& options, const Callback& fn) override {
    std::shared_lock lock(state_->mutex);
    std::string path = uri.PathAsAddressed();
    while (path.starts_with('/')) path.erase(0, 1);
    // Built in the form the maps use for keys. Leading slashes were dropped from the path because
    // one is added here.
    const std::string prefix = "mem://" + uri.host + "/" + path;
    const std::string base = prefix.substr(0, prefix.rfind('/') + 1);
    std::vector<std::pair<std::string, Bytes>> selected;
    if (auto space = state_->data.find(storage_id_); space != state_->data.end()) {
      for (const auto& [key, bytes] : space->second) {
        if (key.starts_with(prefix) && key > options.After) selected.emplace_back(key, bytes);
      }
    }
    for (const auto& [key, bytes] : selected) {  // map order is ascending byte order
      ObjectStoreEntry entry;
      entry.FullKey = key.substr(std::string_view("mem://").size());
      entry.RelativeKey = key.substr(base.size());
      entry.Address = key;
      entry.ETag = Md5Hex(*bytes);
      entry.Mtime = Now();
      entry.Size = static_cast<int64_t>(bytes->size());
      if (Error err = fn(entry)) return err;
    }
    mark_ = Mark{};
    return {};
  }

 private:
  std::shared_ptr<Adapter::State> state_;
  std::string storage_id_;
  Mark mark_;
};

}  // namespace

Adapter::Adapter() : state_(std::make_shared<State>()) {}

std::shared_ptr<Adapter> New(const Context&, const std::vector<AdapterOption>& options) {
  // The constructor is private and New is its friend; make_shared could not reach it.
  std::shared_ptr<Adapter> adapter(new Adapter());
  for (const auto& option : options) option(*adapter);
  return adapter;
}

// Reads the whole stream before storing, so a failed read leaves an earlier object untouched. The
// size argument is ignored.
Result<PutResponse> Adapter::Put(const Context&, const ObjectPointer& obj, int64_t, Reader& reader,
                                 const PutOpts& opts) {
  if (Error err = VerifyObjectPointer(obj)) return Fail(err);
  // The lock covers the read as well, so the reader must not call back into this adapter. A stream
  // obtained from Get can serve as input, since it reads a shared string without the lock.
  std::unique_lock lock(state_->mutex);
  auto bytes = ReadAll(reader);
  if (!bytes) return Fail(bytes.error());
  // The digest has to be taken here, as the next statement moves the bytes away.
  Properties props{opts.StorageClass, Now(), Md5Hex(*bytes)};
  state_->Store(obj.StorageID, GetKey(obj), std::make_shared<const std::string>(std::move(*bytes)), std::move(props));
  return PutResponse{};
}

Result<ReaderPtr> Adapter::Get(const Context& ctx, const ObjectPointer& obj) {
  return GetRange(ctx, obj, 0, std::numeric_limits<int64_t>::max());
}

Result<ReaderPtr> Adapter::GetRange(const Context&, const ObjectPointer& obj, int64_t start, int64_t end) {
  if (Error err = VerifyObjectPointer(obj)) return Fail(err);
  std::shared_lock lock(state_->mutex);
  // The returned stream shares ownership of this string, so it stays readable after the lock is
  // released.
  Bytes bytes = state_->Find(obj.StorageID, GetKey(obj));
  if (!bytes) return Fail(ErrNoDataForKey);
  return RangeReader(bytes, start, end);
}

// A missing object is the value false; an error means only that the pointer was refused.
Result<bool> Adapter::Exists(const Context&, const ObjectPointer& obj) {
  if (Error err = VerifyObjectPointer(obj)) return Fail(err);
  std::shared_lock lock(state_->mutex);
  return state_->Find(obj.StorageID, GetKey(obj)) != nullptr;
}

Result<Properties> Adapter::GetProperties(const Context&, const ObjectPointer& obj) {
  if (Error err = VerifyObjectPointer(obj)) return Fail(err);
  std::shared_lock lock(state_->mutex);
  // Uses find at both levels because indexing could insert, and only the shared lock is held.
  auto space = state_->properties.find(obj.StorageID);
  if (space == state_->properties.end()) return Fail(ErrNoDataForKey);
  auto it = space->second.find(GetKey(obj));
  if (it == space->second.end()) return Fail(ErrNoDataForKey);
  return it->second;
}

// Makes the destination share the source's string, so no bytes are duplicated. ETag, storage class
// and modification time come from the source unchanged.
Error Adapter::Copy(const Context&, const ObjectPointer& source, const ObjectPointer& destination) {
  if (Error err = VerifyObjectPointer(source)) return err;
  if (Error err = VerifyObjectPointer(destination)) return err;
  std::unique_lock lock(state_->mutex);
  const std::string source_key = GetKey(source);
  Bytes bytes = state_->Find(source.StorageID, source_key);
  if (!bytes) return ErrNoDataForKey;
  // Taken by value, so copying an object onto itself does not move from the entry being replaced.
  // Indexing inserts nothing here because Store wrote both maps.
  Properties props = state_->properties[source.StorageID][source_key];
  state_->Store(destination.StorageID, GetKey(destination), bytes, std::move(props));
  return {};
}

// Records an upload without creating an object: the target stays as it was until completion.
Result<CreateMultiPartUploadResponse> Adapter::CreateMultiPartUpload(const Context&, const ObjectPointer& obj,
                                                                     const CreateMultiPartUploadOpts&) {
  if (Error err = VerifyObjectPointer(obj)) return Fail(err);
  std::unique_lock lock(state_->mutex);
  Upload upload{NewUploadID(), GetKey(obj), Now(), {}};
  std::string id = upload.id;
  state_->mpu[obj.StorageID].emplace(id, std::move(upload));
  return CreateMultiPartUploadResponse{id, {}};
}

// Shared last step of UploadPart and UploadCopyPartRange. A repeated part number replaces the
// earlier part, and the ETag covers this part alone.
Result<UploadPartResponse> Adapter::StorePart(const std::string& storage_id, const std::string& upload_id,
                                              int part_number, Bytes bytes) {
  Upload* upload = state_->FindUpload(storage_id, upload_id);
  if (upload == nullptr) return Fail(ErrMultipartIDNotFound);
  std::string etag = Md5Hex(*bytes);
  auto size = static_cast<int64_t>(bytes->size());
  upload->parts[part_number] = PartInfo{std::move(bytes), Now(), size};
  return UploadPartResponse{etag, {}};
}

Result<UploadPartResponse> Adapter::UploadPart(const Context&, const ObjectPointer& obj, int64_t, Reader& reader,
                                               const std::string& upload_id, int part_number) {
  if (Error err = VerifyObjectPointer(obj)) return Fail(err);
  std::unique_lock lock(state_->mutex);
  // Checked before the stream is read, so an unknown upload id consumes none of the caller's data.
  // StorePart looks the upload up again under the same lock.
  if (state_->FindUpload(obj.StorageID, upload_id) == nullptr) return Fail(ErrMultipartIDNotFound);
  auto bytes = ReadAll(reader);
  if (!bytes) return Fail(bytes.error());
  return StorePart(obj.StorageID, upload_id, part_number, std::make_shared<const std::string>(std::move(*bytes)));
}

Result<UploadPartResponse> Adapter::UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                                   const ObjectPointer& destination, const std::string& upload_id,
                                                   int part_number) {
  return UploadCopyPartRange(ctx, source, destination, upload_id, part_number, 0, std::numeric_limits<int64_t>::max());
}

Result<UploadPartResponse> Adapter::UploadCopyPartRange(const Context&, const ObjectPointer& source,
                                                        const ObjectPointer&, const std::string& upload_id,
                                                        int part_number, int64_t start, int64_t end) {
  if (Error err = VerifyObjectPointer(source)) return Fail(err);
  std::unique_lock lock(state_->mutex);
  if (state_->FindUpload(source.StorageID, upload_id) == nullptr) return Fail(ErrMultipartIDNotFound);
  Bytes bytes = state_->Find(source.StorageID, GetKey(source));
  if (!bytes) return Fail(ErrNoDataForKey);
  // RangeReader itself returns no error; a negative start shows up in ReadAll, and that failure
  // leaves the upload unchanged.
  auto range = RangeReader(bytes, start, end);
  auto part = ReadAll(**range);
  if (!part) return Fail(part.error());
  return StorePart(source.StorageID, upload_id, part_number, std::make_shared<const std::string>(std::move(*part)));
}

// Joins every stored part and publishes the result as one object. The completion's part list is
// ignored: with parts 1, 2 and 3 uploaded, a list naming only 3 still gives all three.
Result<CompleteMultiPartUploadResponse> Adapter::CompleteMultiPartUpload(const Context&, const ObjectPointer& obj,
                                                                         const std::string& upload_id,
                                                                         const MultipartUploadCompletion&) {
  if (Error err = VerifyObjectPointer(obj)) return Fail(err);
  std::unique_lock lock(state_->mutex);
  Upload* upload = state_->FindUpload(obj.StorageID, upload_id);
  if (upload == nullptr) return Fail(ErrMultipartIDNotFound);
  std::string assembled;
  for (const auto& [number, part] : upload->parts) assembled += *part.data;  // ascending part number
  CompleteMultiPartUploadResponse response;
  // Digest and length are taken while assembled still holds the text, because Store receives it by
  // move.
  response.ETag = Md5Hex(assembled);
  response.ContentLength = static_cast<int64_t>(assembled.size());
  state_->Store(obj.StorageID, GetKey(obj), std::make_shared<const std::string>(std::move(assembled)),
                Properties{std::nullopt, Now(), response.ETag});
  // Removing the upload ends its id: a second completion gets ErrMultipartIDNotFound.
  state_->mpu[obj.StorageID].erase(upload_id);
  return response;
}

Error Adapter::AbortMultiPartUpload(const Context&, const ObjectPointer& obj, const std::string& upload_id) {
  if (Error err = VerifyObjectPointer(obj)) return err;
  std::unique_lock lock(state_->mutex);
  if (state_->mpu[obj.StorageID].erase(upload_id) == 0) return ErrMultipartIDNotFound;
  return {};
}

// Only the storage id and the upload id matter here, so the pointer's address is not checked.
Result<ListPartsResponse> Adapter::ListParts(const Context&, const ObjectPointer& obj, const std::string& upload_id,
                                             const ListPartsOpts& opts) {
  std::shared_lock lock(state_->mutex);
  const Upload* upload = state_->FindUploadShared(obj.StorageID, upload_id);
  if (upload == nullptr) return Fail(ErrMultipartIDNotFound);
  std::vector<std::pair<int, const PartInfo*>> parts;  // ascending part number
  for (const auto& [number, part] : upload->parts) parts.emplace_back(number, &part);
  size_t start = 0;
  if (opts.PartNumberMarker) {
    const std::string& marker = *opts.PartNumberMarker;
    int after = 0;
    auto [ptr, ec] = std::from_chars(marker.data(), marker.data() + marker.size(), after);
    // The marker must be a decimal integer from first to last character: an empty marker, trailing
    // text or a value beyond int is refused.
    if (ec != std::errc() || ptr != marker.data() + marker.size() || marker.empty()) {
      return Fail(
          errors::Wrap(errors::Errorf("\"{}\" is not a decimal integer", marker), "invalid part number marker"));
    }
    while (start < parts.size() && parts[start].first <= after) ++start;
  }
  size_t end = parts.size();
  // A limit below 1 counts as 1, so a truncated page moves the marker forward. With parts 1 to 5,
  // marker 2 and limit 2, start is 2 and end is 4: parts 3 and 4 are returned with next marker 4.
  if (opts.MaxParts) end = std::min(parts.size(), start + static_cast<size_t>(std::max(*opts.MaxParts, 1)));
  ListPartsResponse response;
  for (size_t i = start; i < end; ++i) {
    const PartInfo& part = *parts[i].second;
    response.Parts.push_back(MultipartPart{Md5Hex(*part.data), parts[i].first, part.last_modified, part.size});
  }
  if (end < parts.size()) {
    response.IsTruncated = true;
    response.NextPartNumberMarker = std::to_string(response.Parts.empty() ? 0 : response.Parts.back().PartNumber);
  }
  return response;
}

// Pages through the unfinished uploads of a storage id, whatever namespace they target; the rest
// of the pointer is not used.
Result<ListMultipartUploadsResponse> Adapter::ListMultipartUploads(const Context&, const ObjectPointer& obj,
                                                                   const ListMultipartUploadsOpts& opts) {
  std::shared_lock lock(state_->mutex);
  std::vector<const Upload*> uploads;
  if (auto space = state_->mpu.find(obj.StorageID); space != state_->mpu.end()) {
    for (const auto& [id, upload] : space->second) uploads.push_back(&upload);
  }
  // The map is ordered by upload id alone, while markers need key order with the id breaking ties.
  std::sort(uploads.begin(), uploads.end(), [](const Upload* a, const Upload* b) {
    return std::tie(a->object_key, a->id) < std::tie(b->object_key, b->id);
  });
  // The first upload after the markers; a marker past every upload lists nothing.
  size_t start = 0;
  if (opts.KeyMarker && !opts.KeyMarker->empty()) {
    const std::string& key_marker = *opts.KeyMarker;
    const bool has_id_marker = opts.UploadIDMarker && !opts.UploadIDMarker->empty();
    start = uploads.size();
    for (size_t i = 0; i < uploads.size(); ++i) {
      const Upload& u = *uploads[i];
      // With both markers the page resumes within the same key, after the given id; with a key
      // marker alone, all uploads of that key are skipped.
      if (u.object_key > key_marker || (u.object_key == key_marker && has_id_marker && u.id > *opts.UploadIDMarker)) {
        start = i;
        break;
      }
    }
  }
  size_t end = uploads.size();
  if (opts.MaxUploads) end = std::min(uploads.size(), start + static_cast<size_t>(std::max(*opts.MaxUploads, 1)));
  ListMultipartUploadsResponse response;
  for (size_t i = start; i < end; ++i) {
    MultipartUploadRecord record;
    record.UploadId = uploads[i]->id;
    record.Key = uploads[i]->object_key;
    record.Initiated = uploads[i]->initiated;
    response.Uploads.push_back(std::move(record));
  }
  if (end < uploads.size() && !response.Uploads.empty()) {
    response.IsTruncated = true;
    response.NextKeyMarker = response.Uploads.back().Key;
    response.NextUploadIDMarker = response.Uploads.back().UploadId;
  }
  response.MaxUploads = opts.MaxUploads;
  return response;
}

// Refuses a URI of another storage type here; the walk itself goes by the URI given to Walk.
Result<WalkerPtr> Adapter::GetWalker(const std::string& storage_id, const WalkerOptions& options) {
  if (Error err = ValidateStorageType(options.StorageURI, StorageTypeMem)) return Fail(err);
  return WalkerPtr(std::make_unique<Walker>(state_, storage_id));
}

Result<PreSignedURL> Adapter::GetPreSignedURL(const Context&, const ObjectPointer& obj, PreSignMode,
                                              const std::string&) {
  if (Error err = VerifyObjectPointer(obj)) return Fail(err);
  return Fail(errors::Wrap(ErrOperationNotSupported, "get pre signed url"));
}

Result<std::string> Adapter::GetPresignUploadPartURL(const Context&, const ObjectPointer&, const std::string&, int) {
  return Fail(errors::Wrap(ErrOperationNotSupported, "get presign upload part url"));
}

Result<std::string> Adapter::GetRegion(const Context&, const std::string&, const std::string&) {
  return Fail(errors::Wrap(ErrOperationNotSupported, "get region"));
}

Result<block::BlockstoreMetadata> Adapter::BlockstoreMetadata(const Context&) {
  return block::BlockstoreMetadata{false, std::nullopt};
}

StorageNamespaceInfo Adapter::GetStorageNamespaceInfo(const std::string&) const {
  auto info = DefaultStorageNamespaceInfo("mem");
  // Turned off to match GetPreSignedURL and GetPresignUploadPartURL, which return no URL.
  info.PreSignSupport = false;
  info.ImportSupport = false;
  return info;
}

Result<std::string> Adapter::ResolveIcebergURI(const std::string&, const std::string& uri) const { return uri; }

// Unlike GetKey, passes a resolution failure on to the caller instead of falling back to the
// identifier.
Result<QualifiedKeyPtr> Adapter::ResolveNamespace(const std::string&, const std::string& storage_namespace,
                                                  const std::string& identifier, IdentifierType type) const {
  auto key = DefaultResolveNamespace(storage_namespace, identifier, type);
  if (!key) return Fail(key.error());
  return QualifiedKeyPtr(std::make_shared<CommonQualifiedKey>(std::move(*key)));
}

}  // namespace vexmor::block::mem
