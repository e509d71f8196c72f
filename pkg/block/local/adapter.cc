/*
 * Maps object pointers to paths and carries out object operations on the files they name.
 * ExtractPath checks a pointer first; reads then open the path beneath Base, while writes go
 * through MaybeMkdir, which admits paths below the root alone and yields a file that takes its
 * place on Commit. Multipart uploads have no record of their own: parts are ordinary files in the
 * namespace's directory, named by upload id and part number, and completion finds them by name,
 * joins them, commits the result and then removes them. Existence checks made within a lookup
 * scope reuse directories that the scope keeps open.
 */
#include "pkg/block/local/adapter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "pkg/block/digest.h"
#include "pkg/block/local/beneath.h"
#include "pkg/block/local/walker.h"
#include "pkg/block/lookup_scope.h"
#include "pkg/block/random.h"
#include "platform/fspath/fspath.h"

namespace vexmor::block::local {

using fspath::CleanPath;
using fspath::DirName;
using fspath::IsPlainRelative;
using fspath::JoinPath;
using fspath::WithinDir;

namespace {

constexpr std::string_view kLocalPrefix = "local://";

// The id becomes the start of part file names, so it must be non-empty and decode as hex, which
// keeps separators and dots out of those names. For an empty id the message has nothing after its
// colon; otherwise it carries the decoder's complaint.
Error ValidateUploadID(const std::string& upload_id) {
  std::string fault;
  if (!upload_id.empty()) {
    std::string decoded;
    auto decode_error = HexDecode(upload_id, decoded);
    if (!decode_error) return {};
    fault = *decode_error;
  }
  return errors::WithCauses(fmt::format("{}: {}", ErrInvalidUploadIDFormat.Message(), fault),
                            {ErrInvalidUploadIDFormat});
}

// A part file name: the upload id, "-" and at least five decimal digits.
bool IsPartFileName(std::string_view name, std::string_view upload_id) {
  // The 6 is the dash and five digits: for id "ab12", "ab12-00001" has 4 + 6 characters and
  // passes, while "ab12-0001" is one short.
  if (!name.starts_with(upload_id) || name.size() < upload_id.size() + 6 || name[upload_id.size()] != '-') {
    return false;
  }
  auto digits = name.substr(upload_id.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Part 3 of upload "ab12" is "ab12-00003". Five digits is a minimum width, so a number above 99999
// just grows longer, and IsPartFileName accepts that too. The two must change together.
std::string PartIdentifier(const std::string& upload_id, int part_number) {
  return fmt::format("{}-{:05d}", upload_id, part_number);
}

// The ETag of an object assembled from parts: MD5 over the parts' digests, "-", the part count.
std::string MultipartETag(const MultipartUploadCompletion& completion) {
  // The digests are joined as hex and decoded in one go: two MD5 ETags give 64 digits, so 32 bytes
  // are hashed and the result ends in "-2". Quotes around an ETag are dropped first, as they would
  // stop the decoding.
  std::string hex;
  for (const auto& part : completion.Part) {
    std::string_view etag = part.ETag;
    while (etag.starts_with('"')) etag.remove_prefix(1);
    while (etag.ends_with('"')) etag.remove_suffix(1);
    hex.append(etag);
  }
  std::string digests;
  (void)HexDecode(hex, digests);  // a fault keeps the bytes before it, as stores compute it
  return fmt::format("{}-{}", Md5Hex(digests), completion.Part.size());
}

// The directories one walk's Exists calls opened beneath the root, the most recently opened first.
// The objects a range lists mostly share a few directories, and a name looked up in an open
// directory costs one system call where a path from the root costs four (open the root, open
// beneath it, close both). Few are kept, so that a walk over scattered directories holds few
// descriptors; the root stays open for opening the next.
class OpenDirectories final : public LookupScope::State {
 public:
  static constexpr size_t kKept = 8;

  // The descriptor of dir (below or at root), opened beneath root on first use; -1 when it
  // cannot be opened so, which leaves the answer to the plain way.
  int Find(const std::string& root, std::string_view dir) {
    // A hit does not move its entry forward, so the list stays in order of opening and the entry
    // dropped when it is full is the one opened longest ago, however recently it was used.
    for (const auto& d : dirs_) {
      if (d.path == dir) return d.handle.fd();
    }
    // The root is opened on the first miss and kept for later ones. If that fails, root_ stays
    // unset and the next miss tries again.
    if (root_.fd() < 0) {
      auto opened = OpenBaseDirectory(root);
      if (!opened) return -1;
      root_ = std::move(*opened);
    }
    // O_PATH is enough for a descriptor that serves as a starting point for lookups and needs no
    // read permission on the directory; O_DIRECTORY refuses a name that is something else.
    auto opened = OpenBeneathAt(root_, root, std::string(dir), O_PATH | O_DIRECTORY);
    if (!opened) return -1;
    // The descriptor handed out belongs to dirs_, so a caller must be done with it before another
    // Find can drop its entry.
    if (dirs_.size() == kKept) dirs_.pop_back();
    dirs_.insert(dirs_.begin(), Dir{std::string(dir), std::move(*opened)});
    return dirs_.front().handle.fd();
  }

 private:
  struct Dir {
    std::string path;
    File handle;
  };
  File root_;
  std::vector<Dir> dirs_;
};

}  // namespace

Error VerifyAbsPath(std::string_view p, std::string_view root, const std::vector<std::string>& allowed_prefixes) {
  if (p.empty() || !p.starts_with('/')) return ErrBadPathTraversal;
  // Comparing with the cleaned form refuses a path such as "/data/../etc" outright instead of
  // resolving it, so the WithinDir checks below work on a path without ".." elements.
  if (CleanPath(p) != p) return ErrBadPathTraversal;
  if (WithinDir(p, root)) return {};
  for (const auto& prefix : allowed_prefixes) {
    if (WithinDir(p, prefix)) return {};
  }
  return ErrForbidden;
}

// The root is tried first, then the prefixes in their configured order. Where prefixes nest, the
// first one listed that holds p becomes the base, and so sets how far links on the way may lead.
std::string BaseFor(std::string_view p, const std::string& root, const std::vector<std::string>& allowed_prefixes) {
  if (WithinDir(p, root)) return root;
  for (const auto& prefix : allowed_prefixes) {
    if (!prefix.empty() && WithinDir(p, prefix)) return CleanPath(prefix);
  }
  return root;
}

std::string QualifiedKey::Format() const {
  std::string scheme = Scheme(key_.GetStorageType());
  // An external key is an absolute path without its leading slash, which the third slash here puts
  // back: "mnt/x" formats as "/mnt/x" after the scheme. In the other form the root brings the
  // leading slash itself.
  if (external_) return fmt::format("{}:///{}", scheme, key_.GetKey());
  return fmt::format("{}://{}", scheme, JoinPath({root_, key_.GetStorageNamespace(), key_.GetKey()}));
}

AdapterOption WithAllowedExternalPrefixes(std::vector<std::string> prefixes) {
  // The prefixes are copied into the adapter, not moved, so one option can be applied to several
  // adapters.
  return [prefixes = std::move(prefixes)](Adapter& a) { a.allowed_external_prefixes_ = prefixes; };
}

AdapterOption WithImportEnabled(bool enabled) {
  return [enabled](Adapter& a) { a.import_enabled_ = enabled; };
}

Result<std::shared_ptr<Adapter>> NewAdapter(const std::string& path, const std::vector<AdapterOption>& options) {
  if (path.empty()) return Fail(ErrEmptyPath);
  std::string root = CleanPath(path);
  if (Error err = MkdirAll(root, 0700)) return Fail(err);
  // Creating a file is the test of writability. mkstemp replaces the X's in probe itself, so the
  // unlink below removes the file that was really made.
  std::string probe = JoinPath({root, "dummyXXXXXX"});
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return Fail(ErrPathNotWritable);
  ::close(fd);
  ::unlink(probe.c_str());
  // The constructor is private, which rules out make_shared here. The options run before the
  // adapter is handed out, so no other thread can see its settings change.
  std::shared_ptr<Adapter> adapter(new Adapter(root));
  for (const auto& option : options) option(*adapter);
  return adapter;
}

Error Adapter::VerifyRelPath(std::string_view p) const {
  std::string cleaned = CleanPath(p);
  // The root itself is refused along with paths outside it, so a namespace such as "a/..", which
  // cleans to the root, does not pass as a namespace directory.
  if (cleaned == path_ || !WithinDir(cleaned, path_)) return errors::Wrapf(ErrBadPathTraversal, "{}", p);
  return {};
}

Error Adapter::ExtractPathInto(const ObjectPointer& obj, std::string& p) const {
  if (obj.Identifier.starts_with(kLocalPrefix)) {
    p.assign(obj.Identifier, kLocalPrefix.size());
    return VerifyAbsPath(p, path_, allowed_external_prefixes_);
  }
  if (obj.StorageNamespace.starts_with(kLocalPrefix)) {
    const std::string_view ns = std::string_view(obj.StorageNamespace).substr(kLocalPrefix.size());
    // A plain namespace and identifier join to a path inside the namespace's directory, itself
    // inside the root, so the checks below would find nothing; this is nearly every object.
    // The root is compared as a view and separators are pushed as characters: a string against or
    // appending a literal is an out-of-line call that measures the literal, once per object.
    const std::string_view root = path_;
    // A root of "." takes the longer way, since pushing the pieces together would give "./ns/a",
    // which is not a clean path.
    if (root != "." && IsPlainRelative(ns) && IsPlainRelative(obj.Identifier)) {
      p.clear();
      // The 2 is for the two separators, so the appends below need no second allocation.
      p.reserve(path_.size() + ns.size() + obj.Identifier.size() + 2);
      p.append(path_);
      // The root "/" already ends in a separator; another would give "//ns".
      if (root != "/") p.push_back('/');
      p.append(ns).push_back('/');
      p.append(obj.Identifier);
      return {};
    }
    std::string ns_dir = JoinPath({path_, ns});
    if (Error err = VerifyRelPath(ns_dir)) return err;
    p = JoinPath({ns_dir, obj.Identifier});
    // The check is against the namespace's directory and not just the root: identifier
    // "../other/x" would stay inside the root yet reach into another namespace. An empty
    // identifier names the directory itself and is let through.
    if (p != ns_dir && !WithinDir(p, ns_dir)) return errors::Wrapf(ErrBadPathTraversal, "{}", p);
    return {};
  }
  return errors::WithCauses(ErrBadPathTraversal.Message() + ": storage namespace", {ErrBadPathTraversal});
}

Result<std::string> Adapter::ExtractPath(const ObjectPointer& obj) const {
  std::string p;
  if (Error err = ExtractPathInto(obj, p)) return Fail(err);
  return p;
}

std::string Adapter::Base(const std::string& p) const { return BaseFor(p, path_, allowed_external_prefixes_); }

Result<Replacement> Adapter::MaybeMkdir(const std::string& path) const {
  // ExtractPath also admits paths under the allowed external prefixes. This second check is what
  // keeps writes below the root.
  if (Error err = VerifyRelPath(path)) return Fail(err);
  auto create = [&]() { return Replacement::Create(path_, path, 0666); };
  auto file = create();
  // Creating first and making directories only after a not-found error spares the usual write,
  // whose directory exists, the extra calls. Other errors go back at once.
  if (file || !IsNotExist(file.error())) return file;
  if (Error err = MkdirAllBeneath(path_, DirName(path), 0750)) return Fail(err);
  return create();
}

Result<int64_t> Adapter::WriteToFile(Replacement file, const std::string& path, Reader& r) const {
  auto written = CopyTo(r, [&](std::string_view bytes) { return WriteAll(file.fd(), bytes, path); });
  if (!written) return written;
  // Commit comes after the last byte is written. A failed copy has returned above, with the new
  // file uncommitted.
  if (Error err = file.Commit()) return Fail(err);
  return written;
}

// The announced size is not used: the object is whatever the reader yields until it ends.
// StorePart relies on this when it passes -1.
Result<PutResponse> Adapter::Put(const Context&, const ObjectPointer& obj, int64_t, Reader& reader, const PutOpts&) {
  auto p = ExtractPath(obj);
  if (!p) return Fail(p.error());
  auto file = MaybeMkdir(*p);
  if (!file) return Fail(file.error());
  auto written = WriteToFile(std::move(*file), *p, reader);
  // Both errors are joined, so a caller can match the general write failure or the particular
  // cause.
  if (!written) return Fail(errors::Join({written.error(), ErrWriteToStorageFailed}));
  return PutResponse{};
}

Result<ReaderPtr> Adapter::Get(const Context& ctx, const ObjectPointer& obj) {
  return GetRange(ctx, obj, 0, std::numeric_limits<int64_t>::max());
}

Result<ReaderPtr> Adapter::GetRange(const Context&, const ObjectPointer& obj, int64_t start, int64_t end) {
  if (start < 0 || end < start) return Fail(ErrBadIndex);
  auto p = ExtractPath(obj);
  if (!p) return Fail(p.error());
  // The base is not simply the root, because a full identifier may name a file under an allowed
  // external prefix.
  auto file = OpenBeneath(Base(*p), *p, O_RDONLY);
  if (!file) return Fail(IsNotExist(file.error()) ? ErrDataNotFound : file.error());
  // Both ends are included, so 2..5 is 4 bytes. The 1 is added after the cast because Get passes
  // the largest int64_t as end, and adding to that as a signed value would overflow.
  uint64_t limit = static_cast<uint64_t>(end - start) + 1;
  return ReaderPtr(std::make_unique<FileReader>(std::move(*file), *p, static_cast<uint64_t>(start), limit));
}

Adapter::ScopedName Adapter::InScope(LookupScope& scope, const std::string& p) const {
  // The open directories are found by absolute path, so a relative root or a path under an
  // external prefix is left to the plain way.
  if (!path_.starts_with('/') || !WithinDir(p, path_)) return {};
  const size_t slash = p.rfind('/');
  // With root "/data" the last slash of "/data/x" is at 5, the root's size, and passes; that of
  // "/data" is at 0 and does not. The test for 0 covers root "/", where "/x" would leave an empty
  // directory name.
  if (slash < path_.size() || slash == 0) return {};
  const std::string_view name = std::string_view(p).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // The name points into p, so the result holds only while p is unchanged.
  return {scope.StateOf<OpenDirectories>(this).Find(path_, std::string_view(p).substr(0, slash)), name.data()};
}

Result<bool> Adapter::Exists(const Context& ctx, const ObjectPointer& obj) {
  // One per thread, reused: a walk asks about one object after another.
  thread_local std::string p;
  if (Error err = ExtractPathInto(obj, p)) return Fail(err);
  // The system call is made here rather than in a helper: a walk pays for every return after it.
  if (LookupScope* scope = LookupScopeOf(ctx)) {
    if (const ScopedName in = InScope(*scope, p); in.dir >= 0) {
      // The attributes serve just to tell a link from the rest: anything else found under the name
      // counts as existing, directories included.
      struct stat st {};
      if (::fstatat(in.dir, in.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link is left to the plain way, which follows it only while it stays beneath the root.
        if (!S_ISLNK(st.st_mode)) return true;
      } else if (errno == ENOENT) {
        // ENOENT alone settles that the object is absent. Any other error falls through to the
        // plain way, which gives its own answer.
        return false;
      }
    }
  }
  // Opening the name for its path alone answers existence without gathering its attributes.
  auto found = OpenBeneath(Base(p), p, O_PATH);
  if (found) return true;
  if (IsNotExist(found.error())) return false;
  return Fail(found.error());
}

Result<Properties> Adapter::GetProperties(const Context& ctx, const ObjectPointer& obj) {
  auto p = ExtractPath(obj);
  if (!p) return Fail(p.error());
  auto st = StatBeneath(Base(*p), *p);
  if (!st) return Fail(IsNotExist(st.error()) ? ErrDataNotFound : st.error());
  auto r = Get(ctx, obj);
  if (!r) return Fail(r.error());
  // No ETag is stored beside the file, so it is computed by reading the whole content: the cost of
  // this call grows with the object's size.
  auto etag = HexDigestOf(**r, HashAlgorithm::kMD5);
  if (!etag) return Fail(etag.error());
  Properties props;
  props.ETag = *etag;
  props.LastModified = ModTime(*st);
  return props;
}

Error Adapter::Copy(const Context&, const ObjectPointer& source, const ObjectPointer& destination) {
  auto src = ExtractPath(source);
  if (!src) return src.error();
  // The source may lie under an external prefix, while the destination must pass MaybeMkdir's root
  // check. As the destination is replaced only on commit, copying an object onto itself reads the
  // old content to its end first.
  auto file = OpenBeneath(Base(*src), *src, O_RDONLY);
  if (!file) return file.error();
  FileReader reader(std::move(*file), *src, 0, std::numeric_limits<uint64_t>::max());
  auto dst = ExtractPath(destination);
  if (!dst) return dst.error();
  auto out = MaybeMkdir(*dst);
  if (!out) return out.error();
  auto written = WriteToFile(std::move(*out), *dst, reader);
  return written ? Error() : written.error();
}

Result<CreateMultiPartUploadResponse> Adapter::CreateMultiPartUpload(const Context&, const ObjectPointer& obj,
                                                                     const CreateMultiPartUploadOpts&) {
  // Only an identifier with a slash can need directories below the namespace's own. Making them
  // now brings out a bad path before any part is sent; the rest is made when files are written.
  if (obj.Identifier.find('/') != std::string::npos) {
    auto p = ExtractPath(obj);
    if (!p) return Fail(p.error());
    // ExtractPath may have admitted an external path, and directories are made below the root
    // alone.
    if (Error err = VerifyRelPath(*p)) return Fail(err);
    if (Error err = MkdirAllBeneath(path_, DirName(*p), 0750)) return Fail(err);
  }
  // Nothing on disk records the new id; an upload first shows there when a part is stored.
  return CreateMultiPartUploadResponse{NewUploadID(), {}};
}

Result<UploadPartResponse> Adapter::StorePart(const Context& ctx, const ObjectPointer& obj, Reader& r,
                                              const std::string& upload_id, int part_number) {
  // The part takes the object's namespace but not its identifier, so parts of different uploads
  // share one directory and the id in the name keeps them apart. Storing the same number again
  // replaces the earlier part.
  ObjectPointer part{obj.StorageID, obj.StorageNamespace, PartIdentifier(upload_id, part_number),
                     IdentifierTypeUnknown};
  // The digest is taken as Put reads through this reader, so HexSum covers the part only once Put
  // has returned.
  auto hashing = NewHashingReader(r, {HashTypeMD5});
  auto put = Put(ctx, part, -1, *hashing, {});
  if (!put) return Fail(put.error());
  return UploadPartResponse{hashing->Md5->HexSum(), {}};
}

Result<UploadPartResponse> Adapter::UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t, Reader& reader,
                                               const std::string& upload_id, int part_number) {
  if (Error err = ValidateUploadID(upload_id)) return Fail(err);
  return StorePart(ctx, obj, reader, upload_id, part_number);
}

Result<UploadPartResponse> Adapter::UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                                   const ObjectPointer& destination, const std::string& upload_id,
                                                   int part_number) {
  if (Error err = ValidateUploadID(upload_id)) return Fail(err);
  // The source is opened before the part is created, so a missing source leaves no part file
  // behind.
  auto r = Get(ctx, source);
  if (!r) return Fail(errors::Wrap(r.error(), "copy get"));
  auto part = StorePart(ctx, destination, **r, upload_id, part_number);
  if (!part) return Fail(errors::Wrap(part.error(), "copy put"));
  return part;
}

Result<UploadPartResponse> Adapter::UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                        const ObjectPointer& destination, const std::string& upload_id,
                                                        int part_number, int64_t start, int64_t end) {
  if (Error err = ValidateUploadID(upload_id)) return Fail(err);
  // The range includes both start and end, and GetRange refuses a bad one before a part file is
  // begun.
  auto r = GetRange(ctx, source, start, end);
  if (!r) return Fail(errors::Wrap(r.error(), "copy range get"));
  auto part = StorePart(ctx, destination, **r, upload_id, part_number);
  if (!part) return Fail(errors::Wrap(part.error(), "copy range put"));
  return part;
}

Result<std::vector<std::string>> Adapter::GetPartFiles(const ObjectPointer& obj, const std::string& upload_id) const {
  // The upload id stands in as an identifier to find the directory StorePart wrote to; no file of
  // that name need exist. Both must build the pointer from the same namespace, or completion would
  // look in the wrong place.
  ObjectPointer probe{obj.StorageID, obj.StorageNamespace, upload_id, IdentifierTypeUnknown};
  auto p = ExtractPath(probe);
  if (!p) return Fail(p.error());
  std::string dir = DirName(*p);
  auto all = ReadDirBeneath(Base(dir), dir);
  if (!all) return Fail(all.error());
  std::vector<std::string> names;
  for (const auto& name : *all) {
    // Objects and parts of other uploads can sit in the same directory, so the names are filtered.
    // With no match the result is an empty list, not an error.
    if (IsPartFileName(name, upload_id)) names.push_back(JoinPath({dir, name}));
  }
  return names;
}

Error Adapter::RemovePartFiles(const std::vector<std::string>& files) const {
  Error first;
  for (const auto& f : files) {
    if (Error err = VerifyRelPath(f)) {
      // A refused path does not stop the removal of the others; the first such error is kept for
      // the caller.
      if (!first) first = err;
      continue;
    }
    (void)UnlinkBeneath(path_, f);  // a part left behind only wastes space
  }
  return first;
}

Result<int64_t> Adapter::UniteParts(const ObjectPointer& obj, const std::vector<std::string>& parts) const {
  auto p = ExtractPath(obj);
  if (!p) return Fail(p.error());
  auto out = MaybeMkdir(*p);
  if (!out) return Fail(errors::Wrapf(out.error(), "create path {}", *p));
  // Opening all parts before copying any means that one that cannot be opened fails the call
  // before data is moved. It also holds a descriptor for each part at once.
  std::vector<File> inputs;
  for (const auto& part : parts) {
    if (Error err = VerifyRelPath(part)) return Fail(err);
    auto in = OpenBeneath(path_, part, O_RDONLY);
    if (!in) return Fail(errors::Wrapf(in.error(), "open file {}", part));
    inputs.push_back(std::move(*in));
  }
  int64_t total = 0;
  // The bytes are joined in the order of the list given, which this method does not sort.
  for (size_t i = 0; i < inputs.size(); ++i) {
    FileReader reader(std::move(inputs[i]), parts[i], 0, std::numeric_limits<uint64_t>::max());
    auto n = CopyTo(reader, [&](std::string_view bytes) { return WriteAll(out->fd(), bytes, *p); });
    if (!n) return Fail(n.error());
    total += *n;
  }
  // An error in any part has returned before this, so the object's path changes only when the
  // whole is written.
  if (Error err = out->Commit()) return Fail(err);
  return total;
}

Result<CompleteMultiPartUploadResponse> Adapter::CompleteMultiPartUpload(const Context&, const ObjectPointer& obj,
                                                                         const std::string& upload_id,
                                                                         const MultipartUploadCompletion& completion) {
  if (Error err = ValidateUploadID(upload_id)) return Fail(err);
  std::string etag = MultipartETag(completion);
  auto parts = GetPartFiles(obj, upload_id);
  if (!parts) return Fail(errors::Wrapf(parts.error(), "part files not found for {}", upload_id));
  auto written = UniteParts(obj, *parts);
  if (!written) {
    // Nothing was put in place, so the path keeps what it held; the parts stay for a retry.
    return Fail(errors::Wrapf(written.error(), "multipart upload unite for {}", upload_id));
  }
  // The parts go only after the commit, since until then they are the sole copy of the data. An
  // error here comes with the object already in place.
  if (Error err = RemovePartFiles(*parts)) return Fail(err);
  CompleteMultiPartUploadResponse response;
  response.ETag = etag;
  response.ContentLength = *written;
  return response;
}

Error Adapter::AbortMultiPartUpload(const Context&, const ObjectPointer& obj, const std::string& upload_id) {
  if (Error err = ValidateUploadID(upload_id)) return err;
  // An upload without stored parts aborts successfully if the directory can be read, as the list
  // is then empty.
  auto parts = GetPartFiles(obj, upload_id);
  if (!parts) return parts.error();
  return RemovePartFiles(*parts);
}

Result<PreSignedURL> Adapter::GetPreSignedURL(const Context&, const ObjectPointer&, PreSignMode, const std::string&) {
  return Fail(errors::Wrap(ErrOperationNotSupported, "local adapter presigned URL"));
}

Result<std::string> Adapter::GetPresignUploadPartURL(const Context&, const ObjectPointer&, const std::string&, int) {
  return Fail(ErrOperationNotSupported);
}

Result<ListPartsResponse> Adapter::ListParts(const Context&, const ObjectPointer&, const std::string&,
                                             const ListPartsOpts&) {
  return Fail(ErrOperationNotSupported);
}

Result<block::BlockstoreMetadata> Adapter::BlockstoreMetadata(const Context&) {
  return block::BlockstoreMetadata{true, std::nullopt};
}

StorageNamespaceInfo Adapter::GetStorageNamespaceInfo(const std::string&) const {
  auto info = DefaultStorageNamespaceInfo("local");
  // This matches GetPreSignedURL, which refuses every request; the two must change together.
  info.PreSignSupport = false;
  info.DefaultNamespacePrefix = std::string(kLocalPrefix);
  info.ImportSupport = import_enabled_;
  return info;
}

Result<std::string> Adapter::ResolveIcebergURI(const std::string&, const std::string& uri) const {
  // URIs of other schemes go back unchanged and unchecked.
  if (!uri.starts_with(kLocalPrefix)) return uri;
  std::string p = CleanPath(std::string_view(uri).substr(kLocalPrefix.size()));
  if (Error err = VerifyRelPath(p)) return Fail(err);
  return "file://" + p;
}

Result<QualifiedKeyPtr> Adapter::ResolveNamespace(const std::string& storage_id, const std::string& storage_namespace,
                                                  const std::string& identifier, IdentifierType type) const {
  auto key = DefaultResolveNamespace(storage_namespace, identifier, type);
  if (!key) return Fail(key.error());
  // The path is extracted for its checks alone, so that a key that cannot be reached is refused
  // here.
  auto p = ExtractPath(ObjectPointer{storage_id, storage_namespace, identifier, type});
  if (!p) return Fail(p.error());
  bool external = false;
  // With a full identifier and no namespace, the key holds an absolute path without its leading
  // slash.
  if (type == IdentifierTypeFull && key->StorageNamespace.empty()) {
    std::string absolute = "/" + key->Key;
    if (absolute == path_) {
      key->Key.clear();
    } else if (WithinDir(absolute, path_)) {
      // The root is cut off because Format joins it on again: with root "/data", "/data/ns/a" is
      // cut at 6 and leaves "ns/a". Root "/" has no separator after it, so one character goes.
      key->Key = absolute.substr(path_ == "/" ? 1 : path_.size() + 1);
    } else {
      // The path passed ExtractPath but is not under the root, so an allowed prefix holds it.
      external = true;
    }
  }
  return QualifiedKeyPtr(std::make_shared<QualifiedKey>(std::move(*key), path_, external));
}

Result<WalkerPtr> Adapter::GetWalker(const std::string&, const WalkerOptions& options) {
  if (Error err = ValidateStorageType(options.StorageURI, StorageTypeLocal)) return Fail(err);
  std::string p = options.StorageURI.path;
  // VerifyAbsPath wants a clean path, so the usual slash at the end of a directory URI is dropped.
  // Just one goes: "/data//" is still refused, and "/" becomes empty and is refused too.
  if (p.ends_with('/')) p.pop_back();
  if (Error err = VerifyAbsPath(p, path_, allowed_external_prefixes_)) return Fail(err);
  params::Local settings{path_, import_enabled_, false, allowed_external_prefixes_};
  return WalkerPtr(NewLocalWalker(settings));
}

}  // namespace vexmor::block::local
