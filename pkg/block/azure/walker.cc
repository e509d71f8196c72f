/*
 * Lists blobs page by page and hands each to a callback, keeping a mark from which a broken walk
 * can resume. Adapter::GetWalker checks the storage URI and picks the client for its account; Walk
 * then splits the URI with extractAzurePrefix, asks the container for flat pages and filters what
 * comes back. The mark and the skipped entries live in the walker and change during Walk, so they
 * are read after it returns.
 */
#include "pkg/block/azure/walker.h"

#include "pkg/block/azure/adapter.h"
#include "pkg/block/azure/internal.h"
#include "pkg/block/azure/url.h"

namespace vexmor::block::azure {

Result<std::pair<URL, std::string>> extractAzurePrefix(const URL& url) {
  std::string_view path = url.PathAsAddressed();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) {
    return Fail(errors::WithCauses(
        fmt::format("{}: could not parse container URL: {}", ErrInvalidAzureStorageURL.Message(), url.String()),
        {ErrInvalidAzureStorageURL}));
  }
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::pair<URL, std::string>{url, ""};
  URL container;
  container.scheme = url.scheme;
  container.user = url.user;
  container.host = url.host;
  const std::string_view first = path.substr(0, slash);
  container.path = "/" + std::string(first);
  if (auto decoded = ParseURI(url.scheme + "://" + url.host + "/" + std::string(first)); decoded) {
    container.path = decoded->path;
    container.raw_path = decoded->raw_path;
  }
  return std::pair<URL, std::string>{container, std::string(path.substr(slash + 1))};
}

Error DataLakeWalker::Walk(const Context& ctx, const URL& storage_uri, const WalkOptions& options, const Callback& fn) {
  auto prefix = extractAzurePrefix(storage_uri);
  if (!prefix) return prefix.error();
  const auto& [container_url, prefix_text] = *prefix;
  const size_t last_slash = prefix_text.rfind('/');
  // Relative keys start after the prefix's last slash, not after the prefix: for "data/pa" the
  // base is "data/", and the blob "data/part-1" becomes "part-1".
  const std::string base = last_slash == std::string::npos ? "" : prefix_text.substr(0, last_slash + 1);
  auto info = ResolveBlobURLInfoFromURL(container_url);
  if (!info) return info.error();
  const auto container = client_->NewContainerClient(info->ContainerName);
  std::string marker = options.ContinuationToken;
  std::string last_name;
  for (;;) {
    auto page = container->ListBlobsFlat(ctx, prefix_text, marker, true);
    if (!page) return page.error();
    // Stores the token that fetched this page, not the next one, so a resumed walk reads the page
    // again and relies on After to pass over the keys already seen.
    if (!page->Marker.empty()) mark_.ContinuationToken = page->Marker;
    for (const auto& blob : page->Blobs) {
      if (!options.After.empty() && blob.Name <= options.After) continue;
      const auto& props = blob.Properties;
      const auto folder = props.Metadata.find("hdi_isfolder");
      // All three conditions must hold; a blob with this metadata but some content is still
      // listed.
      if (folder != props.Metadata.end() && folder->second == "true" && props.ContentLength.value_or(0) == 0) continue;
      URL address = container_url;
      address.path = container_url.path + "/" + blob.Name;
      address.raw_path.clear();
      address.raw_query.clear();
      ObjectStoreEntry entry{.FullKey = blob.Name,
                             .RelativeKey = blob.Name.starts_with(base) ? blob.Name.substr(base.size()) : blob.Name,
                             .Address = address.String(),
                             .ETag = internal::calcETag(props.ContentMD5, props.ETag),
                             .Mtime = props.LastModified.value_or(Time{}),
                             .Size = props.ContentLength.value_or(0),
                             .Metadata = {}};
      // Names are compared bytewise: "a-b" arriving after "a/b" is set aside, since "-" sorts
      // before "/". A skipped entry moves neither last_name nor the mark; an equal name passes.
      if (skip_out_of_order_ && last_name > blob.Name) {
        skipped_.push_back(std::move(entry));
        continue;
      }
      last_name = blob.Name;
      mark_.LastKey = blob.Name;
      if (Error err = fn(entry)) return err;
    }
    if (page->NextMarker.empty()) break;
    marker = page->NextMarker;
  }
  // Reached only after the last page. The error returns above leave the mark in place for
  // resuming.
  mark_ = Mark{};
  return {};
}

Result<WalkerPtr> Adapter::GetWalker(const std::string&, const WalkerOptions& options) {
  if (Error err = ValidateStorageType(options.StorageURI, StorageTypeAzure)) return Fail(err);
  auto parsed = ParseURL(options.StorageURI);
  if (!parsed) return Fail(parsed.error());
  const auto& [account, domain] = *parsed;
  const std::string& expected = client_cache_->Params().Domain;
  // The parsed domain has no port, so "acct.blob.localhost:10000" is compared as "blob.localhost".
  if (domain != expected) {
    return Fail(errors::WithCauses(
        fmt::format("domain mismatch! expected: {}, got: {}. {}", expected, domain, ErrInvalidAzureDomain.Message()),
        {ErrInvalidAzureDomain}));
  }
  // The account comes from the URI, so it may differ from the configured one.
  auto client = client_cache_->NewServiceClient(account);
  if (!client) return Fail(client.error());
  return WalkerPtr(std::make_unique<DataLakeWalker>(*client, options.SkipOutOfOrder));
}

}  // namespace vexmor::block::azure
