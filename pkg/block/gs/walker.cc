/*
 * Walks a bucket as one flat listing and hands its objects to a callback. Walk turns the URI's
 * path into a name prefix, pulls objects from the client's iterator and builds an entry for each.
 * The mark moves before the callback runs, so after a callback error it names the entry that
 * failed.
 */
#include "pkg/block/gs/walker.h"

#include <fmt/format.h>

#include "pkg/block/digest.h"

namespace vexmor::block::gs {

Result<WalkerPtr> Adapter::GetWalker(const std::string&, const WalkerOptions& options) {
  if (Error err = ValidateStorageType(options.StorageURI, StorageTypeGS)) return Fail(err);
  return WalkerPtr(std::make_unique<GCSWalker>(client_));
}

Error GCSWalker::Walk(const Context& ctx, const URL& storage_uri, const WalkOptions& options, const Callback& fn) {
  std::string prefix = storage_uri.raw_path.empty() ? storage_uri.path : storage_uri.raw_path;
  // A path of slashes alone becomes an empty prefix, which matches the whole bucket.
  prefix.erase(0, prefix.find_first_not_of('/') == std::string::npos ? prefix.size() : prefix.find_first_not_of('/'));
  const auto last_slash = prefix.rfind('/');
  // For prefix "a/b/c" the base is "a/b/", so object "a/b/cd/e" gets the relative key "cd/e".
  const std::string base = last_slash == std::string::npos ? "" : prefix.substr(0, last_slash + 1);
  auto it = client_->List(
      ctx, storage_uri.host,
      gcs::ListQuery{.Prefix = prefix, .Delimiter = "", .StartOffset = options.After, .Fields = {}, .PageSize = 0});
  for (;;) {
    auto next = it->Next();
    if (!next) return errors::Wrapf(next.error(), "error listing objects at storage uri {}", storage_uri.String());
    if (!*next) break;
    const gcs::ObjectAttrs& attrs = **next;
    // StartOffset is inclusive, so the listing can begin with After itself.
    if (!options.After.empty() && attrs.Name <= options.After) continue;
    mark_ = Mark{.ContinuationToken = "", .LastKey = attrs.Name, .HasMore = true};
    ObjectStoreEntry entry{
        .FullKey = attrs.Name,
        .RelativeKey = attrs.Name.starts_with(base) ? attrs.Name.substr(base.size()) : attrs.Name,
        .Address = fmt::format("gs://{}/{}", attrs.Bucket, attrs.Name),
        .ETag = HexEncode(attrs.MD5),
        .Mtime = attrs.Updated,
        .Size = attrs.Size,
        .Metadata = attrs.Contexts.value_or(std::map<std::string, std::string>{}),
    };
    if (Error err = fn(entry)) return err;
  }
  mark_ = Mark{};
  return {};
}

}  // namespace vexmor::block::gs
