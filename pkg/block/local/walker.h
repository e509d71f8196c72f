#pragma once
// Lists the regular files under a local directory for import. The listing is made once per walk
// and kept as a JSON file in the cache directory under the root; that file's path is the walk's
// continuation token, so an interrupted walk resumes without scanning the tree again.

#include <memory>
#include <string>
#include <vector>

#include "pkg/block/params/local.h"
#include "pkg/block/walker.h"

namespace vexmor::block::local {

// A walk of a URI whose scheme is not "local".
inline const Error ErrBadPattern = errors::New("syntax error in pattern");

inline constexpr std::string_view kCacheDirName = "_vexmor_cache";

class Walker final : public block::Walker {
 public:
  explicit Walker(const params::Local& settings);

  std::vector<ObjectStoreEntry> GetSkippedEntries() const override { return {}; }
  Mark Marker() const override { return mark_; }
  // Hands out the regular files under the URI's directory in ascending byte order of their full
  // path, each with its MD5 ETag. The mark's LastKey is set before each callback, so after a
  // callback error a walk with After = LastKey and the same token resumes with the next entry.
  Error Walk(const Context& ctx, const URL& storage_uri, const WalkOptions& options, const Callback& fn) override;

 private:
  Result<std::vector<ObjectStoreEntry>> ScanEntries(const std::string& dir, const std::string& after) const;
  // The stored listing a token names, or nothing when the token is not a readable listing file
  // inside the cache directory.
  std::optional<std::vector<ObjectStoreEntry>> LoadListing(const std::string& token) const;
  // Writes the listing to a new file in the cache directory and returns its path.
  Result<std::string> StoreListing(const std::vector<ObjectStoreEntry>& entries) const;

  Mark mark_;
  const bool import_hidden_;                         // list names beginning with "."
  const std::vector<std::string> allowed_prefixes_;  // the adapter's allowed external prefixes
  const std::string cache_location_;                 // empty when the root is empty
  const std::string path_;                           // the adapter's root
};

std::unique_ptr<Walker> NewLocalWalker(const params::Local& settings);

}  // namespace vexmor::block::local
