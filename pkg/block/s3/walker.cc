/*
 * Walks a listing page by page and passes each entry to a callback. Walk splits the URI into
 * bucket, prefix and base path, asks whether the bucket is versioned, and picks one of two paging
 * loops. Both build entries with MakeEntry, move mark_ before each callback, and clear it after
 * the last page. An early return on error skips that clearing, so Marker still shows where the
 * walk stopped.
 */
#include "pkg/block/s3/walker.h"

#include <fmt/format.h>

#include "pkg/block/s3/report.h"
#include "pkg/logging/logging.h"

namespace vexmor::block::s3 {

namespace {

ObjectStoreEntry MakeEntry(const ListedObject& obj, const std::string& bucket, const std::string& base_path,
                           bool versioned) {
  ObjectStoreEntry e;
  e.FullKey = obj.Key;
  // With base path "data/" the key "data/a" becomes "a"; a key outside the base path is kept
  // whole.
  e.RelativeKey = obj.Key.starts_with(base_path) ? obj.Key.substr(base_path.size()) : obj.Key;
  e.Address = fmt::format("s3://{}/{}", bucket, obj.Key);
  // S3 gives the id "null" to objects written without versioning, and these keep a plain address.
  // The id is escaped, so "v2/x" reads "?versionId=v2%2Fx".
  if (versioned && !obj.VersionId.empty() && obj.VersionId != "null") {
    e.Address += "?versionId=" + aws::URIEncode(obj.VersionId, false);
  }
  e.ETag = internal::TrimQuotes(obj.ETag);
  e.Mtime = obj.LastModified.value_or(Time{});
  e.Size = obj.Size.value_or(0);
  return e;
}

}  // namespace

Result<bool> Walker::isBucketVersioned(const Context& ctx, const std::string& bucket) const {
  auto status = client_->GetBucketVersioning(ctx, bucket);
  // "Suspended" counts as not versioned.
  if (status) return *status == "Enabled";
  // These statuses mean the question was refused or is unknown to the server, though listing may
  // still work. Other failures, such as a 404, end the walk.
  if (const auto* se = errors::As<ServiceError>(status.error());
      se != nullptr && (se->StatusCode == 403 || se->StatusCode == 405 || se->StatusCode == 501)) {
    logging::FromContext(ctx)
        .WithError(status.error())
        .WithField("bucket", bucket)
        .Warn("GetBucketVersioning not allowed or not supported, falling back to non-versioned listing");
    return false;
  }
  return Fail(errors::Wrapf(status.error(), "check bucket versioning for {}", bucket));
}

Error Walker::Walk(const Context& ctx, const URL& storage_uri, const WalkOptions& options, const Callback& fn) {
  std::string prefix = storage_uri.PathAsAddressed();
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(prefix.begin());
  // The base path runs through the last slash: "data/x" gives "data/", and "x" gives an empty one.
  const auto last_slash = prefix.rfind('/');
  const std::string base_path = last_slash == std::string::npos ? "" : prefix.substr(0, last_slash + 1);
  const std::string& bucket = storage_uri.host;
  auto versioned = isBucketVersioned(ctx, bucket);
  if (!versioned) return versioned.error();
  return *versioned ? walkVersioned(ctx, bucket, prefix, base_path, options, fn)
                    : walkRegular(ctx, bucket, prefix, base_path, options, fn);
}

Error Walker::walkRegular(const Context& ctx, const std::string& bucket, const std::string& prefix,
                          const std::string& base_path, const WalkOptions& options, const Callback& fn) {
  std::string token;
  for (;;) {
    auto page = client_->ListObjectsV2(ctx, bucket, prefix, options.After, token);
    // Set before the error check, so a page that fails leaves its own token in the mark.
    if (!token.empty()) mark_.ContinuationToken = token;
    if (!page) return page.error();
    for (const auto& obj : page->Objects) {
      const ObjectStoreEntry entry = MakeEntry(obj, bucket, base_path, false);
      mark_.LastKey = obj.Key;
      if (Error err = fn(entry)) return err;
    }
    if (!page->IsTruncated) break;
    token = page->NextContinuationToken;
  }
  mark_ = Mark{};
  return Error();
}

Error Walker::walkVersioned(const Context& ctx, const std::string& bucket, const std::string& prefix,
                            const std::string& base_path, const WalkOptions& options, const Callback& fn) {
  std::string key_marker = options.After;
  std::string version_marker;
  for (;;) {
    auto page = client_->ListObjectVersions(ctx, bucket, prefix, key_marker, version_marker);
    if (!page) return page.error();
    for (const auto& obj : page->Objects) {
      // Skipping old versions also leaves out a key whose latest version is a delete marker.
      if (!obj.IsLatest) continue;
      const ObjectStoreEntry entry = MakeEntry(obj, bucket, base_path, true);
      mark_.LastKey = obj.Key;
      if (Error err = fn(entry)) return err;
    }
    if (!page->IsTruncated) break;
    // Both markers are needed because a page can end between two versions of one key.
    key_marker = page->NextKeyMarker;
    version_marker = page->NextVersionIdMarker;
  }
  mark_ = Mark{};
  return Error();
}

}  // namespace vexmor::block::s3
