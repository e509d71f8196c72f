#pragma once
// The local-directory adapter: objects are plain files under one root directory. Reads may reach
// the root and the configured allowed external prefixes (imports); writes never leave the root.
// The adapter keeps no mutable state and may be used from any number of threads; two writers of
// one object, or a completion racing an abort of one upload, are not coordinated.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/block/adapter.h"
#include "pkg/block/local/file.h"
#include "pkg/block/lookup_scope.h"

namespace vexmor::block::local {

inline const Error ErrPathNotWritable = errors::New("path provided is not writable");
inline const Error ErrBadPathTraversal = errors::New("bad path traversal blocked");
inline const Error ErrInvalidUploadIDFormat = errors::New("invalid upload id format");
// An empty root would resolve every object against the working directory.
inline const Error ErrEmptyPath = errors::New("local adapter root path is empty");

// The path check for absolute paths given in full identifiers: p must be clean and absolute, and
// lie within root or within one of the allowed prefixes (whole path elements compared; empty
// prefixes admit nothing). Outside them: ErrForbidden; unclean or relative: ErrBadPathTraversal.
Error VerifyAbsPath(std::string_view p, std::string_view root, const std::vector<std::string>& allowed_prefixes);
// The directory a path that VerifyAbsPath passed is resolved beneath: the root, or the allowed
// prefix holding it. Links on the way may not leave it (see beneath.h).
std::string BaseFor(std::string_view p, const std::string& root, const std::vector<std::string>& allowed_prefixes);

// A qualified key that formats as the file it names: the root, namespace and key joined. A key
// reached through an allowed external prefix formats as that absolute path.
class QualifiedKey final : public block::QualifiedKey {
 public:
  QualifiedKey(CommonQualifiedKey key, std::string root, bool external)
      : key_(std::move(key)), root_(std::move(root)), external_(external) {}
  std::string Format() const override;
  std::string GetKey() const override { return key_.GetKey(); }
  std::string GetStorageNamespace() const override { return key_.GetStorageNamespace(); }
  block::StorageType GetStorageType() const override { return key_.GetStorageType(); }

 private:
  CommonQualifiedKey key_;
  std::string root_;
  bool external_;  // the key names a file under an allowed prefix, outside the root
};

class Adapter;
class Replacement;
using AdapterOption = std::function<void(Adapter&)>;
AdapterOption WithAllowedExternalPrefixes(std::vector<std::string> prefixes);
AdapterOption WithImportEnabled(bool enabled);

class Adapter final : public block::Adapter {
 public:
  // The root, cleaned and without a trailing "/".
  const std::string& Path() const { return path_; }

  Error AbortMultiPartUpload(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id) override;
  Result<block::BlockstoreMetadata> BlockstoreMetadata(const Context& ctx) override;
  std::string BlockstoreType() const override { return "local"; }
  Result<CompleteMultiPartUploadResponse> CompleteMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                                  const std::string& upload_id,
                                                                  const MultipartUploadCompletion& completion) override;
  Error Copy(const Context& ctx, const ObjectPointer& source, const ObjectPointer& destination) override;
  Result<CreateMultiPartUploadResponse> CreateMultiPartUpload(const Context& ctx, const ObjectPointer& obj,
                                                              const CreateMultiPartUploadOpts& opts) override;
  Result<bool> Exists(const Context& ctx, const ObjectPointer& obj) override;
  Result<ReaderPtr> Get(const Context& ctx, const ObjectPointer& obj) override;
  Result<PreSignedURL> GetPreSignedURL(const Context& ctx, const ObjectPointer& obj, PreSignMode mode,
                                       const std::string& filename) override;
  Result<std::string> GetPresignUploadPartURL(const Context& ctx, const ObjectPointer& obj,
                                              const std::string& upload_id, int part_number) override;
  Result<Properties> GetProperties(const Context& ctx, const ObjectPointer& obj) override;
  // Bytes start..end inclusive, fewer when the file ends first. A negative start or an end before
  // the start is ErrBadIndex, checked before the file is looked at.
  Result<ReaderPtr> GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) override;
  StorageNamespaceInfo GetStorageNamespaceInfo(const std::string& storage_id) const override;
  Result<WalkerPtr> GetWalker(const std::string& storage_id, const WalkerOptions& options) override;
  Result<ListPartsResponse> ListParts(const Context& ctx, const ObjectPointer& obj, const std::string& upload_id,
                                      const ListPartsOpts& opts) override;
  Result<PutResponse> Put(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                          const PutOpts& opts) override;
  Result<std::string> ResolveIcebergURI(const std::string& storage_id, const std::string& uri) const override;
  Result<QualifiedKeyPtr> ResolveNamespace(const std::string& storage_id, const std::string& storage_namespace,
                                           const std::string& identifier, IdentifierType type) const override;
  std::optional<std::map<std::string, std::string>> RuntimeStats() const override { return std::nullopt; }
  Result<UploadPartResponse> UploadCopyPart(const Context& ctx, const ObjectPointer& source,
                                            const ObjectPointer& destination, const std::string& upload_id,
                                            int part_number) override;
  Result<UploadPartResponse> UploadCopyPartRange(const Context& ctx, const ObjectPointer& source,
                                                 const ObjectPointer& destination, const std::string& upload_id,
                                                 int part_number, int64_t start, int64_t end) override;
  Result<UploadPartResponse> UploadPart(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                                        const std::string& upload_id, int part_number) override;

 private:
  explicit Adapter(std::string path) : path_(std::move(path)) {}

  // The file an object pointer names, checked to be reachable.
  Result<std::string> ExtractPath(const ObjectPointer& obj) const;
  // The same, written into p (whose buffer a caller may reuse).
  Error ExtractPathInto(const ObjectPointer& obj, std::string& p) const;
  // p, cleaned, must lie strictly below the root.
  Error VerifyRelPath(std::string_view p) const;
  // The directory p is resolved beneath (BaseFor).
  std::string Base(const std::string& p) const;
  // The directory of p (below the root) as scope keeps it open, and p's name in it; dir -1 when
  // the plain way must answer (a path elsewhere, a name that is no plain name, a directory that
  // cannot be opened beneath the root).
  struct ScopedName {
    int dir = -1;
    const char* name = nullptr;  // the end of p, so ended by its terminator
  };
  ScopedName InScope(LookupScope& scope, const std::string& p) const;
  // Starts a new file for path below the root, making missing parents; it replaces what the
  // path names only once committed.
  Result<Replacement> MaybeMkdir(const std::string& path) const;
  // Copies r into a file made by MaybeMkdir and puts it in place; on failure the path keeps what
  // it held and the copy's error is returned.
  Result<int64_t> WriteToFile(Replacement file, const std::string& path, Reader& r) const;
  Result<UploadPartResponse> StorePart(const Context& ctx, const ObjectPointer& obj, Reader& r,
                                       const std::string& upload_id, int part_number);
  Result<std::vector<std::string>> GetPartFiles(const ObjectPointer& obj, const std::string& upload_id) const;
  Error RemovePartFiles(const std::vector<std::string>& files) const;
  Result<int64_t> UniteParts(const ObjectPointer& obj, const std::vector<std::string>& parts) const;

  std::string path_;
  std::vector<std::string> allowed_external_prefixes_;
  bool import_enabled_ = false;

  friend Result<std::shared_ptr<Adapter>> NewAdapter(const std::string&, const std::vector<AdapterOption>&);
  friend AdapterOption WithAllowedExternalPrefixes(std::vector<std::string>);
  friend AdapterOption WithImportEnabled(bool);
};

// Builds the adapter over root `path`: creates it (0700) with its parents and checks that a file
// can be created in it. An empty path is refused with ErrEmptyPath.
Result<std::shared_ptr<Adapter>> NewAdapter(const std::string& path, const std::vector<AdapterOption>& options = {});

}  // namespace vexmor::block::local
