// Writing a file into the cache: a workspace file, uploaded with the adapter, then moved into place.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/block/random.h"
#include "pkg/pyramid/errors.h"
#include "pkg/pyramid/files.h"
#include "pkg/pyramid/names.h"
#include "pkg/pyramid/tier_fs_impl.h"

namespace vexmor::pyramid {
namespace {

// Streams a local file to the adapter.
class FileReader final : public block::Reader {
 public:
  // Keeps a reference and does not own the file, so the LocalFile must stay open for as long as
  // the adapter reads. Reading starts at the file's current position, which is the beginning for
  // the fresh handle opened in store.
  explicit FileReader(LocalFile& file) : file_(file) {}
  Result<size_t> Read(std::span<char> buf) override { return file_.Read(buf); }

 private:
  LocalFile& file_;
};

// A random version-4 UUID in its 36-character hyphenated form.
std::string NewWorkspaceName() {
  // 16 bytes give 32 hex digits, and four hyphens bring the name to 36 characters.
  char raw[16];
  // Without random bytes the name could collide with another writer's file, which Create would
  // then truncate, so a failure here ends in a panic instead of an error.
  if (auto err = block::RandomBytes(raw)) block::Panic("workspace file name: " + err.Message());
  // Keeps the low four bits and sets the high digit to 4, the UUID version: 0xab becomes 0x4b.
  raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
  // Sets the two top bits to 10, the UUID variant, so this digit is 8, 9, a or b: 0xff becomes
  // 0xbf.
  raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // char may be signed; without the cast a byte such as 0xf0 would shift to a negative index
    // into kHex.
    auto b = static_cast<unsigned char>(raw[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace

// Opens an empty file in the namespace's workspace directory and returns it with two callbacks:
// one takes the final name and runs store, the other unlinks the file. The final name is not
// needed until then. The first callback captures this, so the TierFS must outlive the returned
// file; the strings are captured by copy.
Result<std::unique_ptr<StoredFile>> TierFS::Create(const Context&, const std::string& storageID,
                                                   const std::string& storage_namespace) {
  auto ns_path = parseNamespacePath(storageID, storage_namespace);
  if (!ns_path) return Fail(errors::Wrap(ns_path.error(), "parse namespace"));
  std::string workspace = JoinPath(fsLocalBaseDir_, JoinPath(*ns_path, "workspace"));
  std::error_code ec;
  // A directory that already exists is no error here, so repeated calls for one namespace succeed.
  std::filesystem::create_directories(workspace, ec);
  if (ec) {
    return Fail(errors::Wrap(errors::Errorf("mkdir {}: {}", workspace, ec.message()), "create namespace dir"));
  }
  std::string original_path = workspace + "/" + NewWorkspaceName();
  auto file = LocalFile::Open(original_path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file) return Fail(errors::Wrap(file.error(), "creating file"));
  std::string ns = *ns_path;
  return std::unique_ptr<StoredFile>(new WRFile(
      std::move(*file), logger_,
      [this, storageID, storage_namespace, ns, original_path](const Context& ctx, const std::string& filename) {
        return store(ctx, storageID, storage_namespace, ns, original_path, filename);
      },
      [original_path](const Context&) -> Error {
        if (::unlink(original_path.c_str()) != 0) return OSError("remove", original_path, errno);
        return {};
      }));
}

// The object is uploaded before the local copy is moved into place, so a file appears under its
// cache name only once the adapter has accepted it. A failed stat or upload removes the workspace
// file, and a rename error is returned after the upload has already happened.
Error TierFS::store(const Context& ctx, const std::string& storageID, const std::string& storage_namespace,
                    const std::string& ns_path, const std::string& original_path, const std::string& filename) {
  if (logger_.IsTracing()) {
    logger_
        .WithFields({{"storageID", storageID},
                     {"namespace", storage_namespace},
                     {"original_path", original_path},
                     {"ns_path", ns_path},
                     {"filename", filename}})
        .Trace("store");
  }
  auto file = LocalFile::Open(original_path, O_RDONLY);
  if (!file) return errors::Wrapf(file.error(), "open file {}", original_path);
  auto info = (*file)->Stat();
  if (!info) {
    (void)(*file)->Close();
    if (::unlink(original_path.c_str()) != 0) {
      logger_.WithFields({{"error", OSError("remove", original_path, errno)}, {"original_path", original_path}})
          .Warn("failed to remove temp file after stat failure");
    }
    return errors::Wrapf(info.error(), "file stat {}", original_path);
  }
  FileReader reader(**file);
  // The size comes from Stat because Put is told the length up front, before it reads the stream.
  auto put = adapter_->Put(ctx, objPointer(storageID, storage_namespace, filename), info->Size, reader, {});
  // Closed before put is checked, so both outcomes release the handle. The file was only read, so
  // a close error cannot lose data and is merely logged.
  if (auto err = (*file)->Close()) {
    logger_.WithFields({{"error", err}, {"original_path", original_path}}).Warn("failed to close file after put");
  }
  if (!put) {
    // A failed removal is only logged, so the caller still gets the upload error that caused it.
    if (::unlink(original_path.c_str()) != 0) {
      logger_
          .WithFields({{"error", OSError("remove", original_path, errno)},
                       {"storageID", storageID},
                       {"namespace", storage_namespace},
                       {"original_path", original_path}})
          .Warn("failed to remove temp file after put failure");
    }
    return errors::Wrapf(put.error(), "adapter put {} {}", storage_namespace, filename);
  }
  // rel is relative to fsLocalBaseDir_: the rename takes the joined path, while storeLocalFile
  // takes the relative one and runs last, when the file is in place.
  std::string rel = JoinPath(ns_path, filename);
  if (auto err = syncDir_.renameFile(original_path, JoinPath(fsLocalBaseDir_, rel))) return err;
  storeLocalFile(rel, info->Size);
  return {};
}

}  // namespace vexmor::pyramid
