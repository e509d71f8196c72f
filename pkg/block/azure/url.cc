/*
 * Takes blob addresses apart as text and rebuilds them in other forms. Two routes differ in
 * strictness: ParseURL matches the normalized URL against a pattern and yields account and domain,
 * while resolveBlobURLInfo picks the identifier or the namespace and hands it to
 * ResolveBlobURLInfoFromURL, which splits host and path at separators and accepts names the
 * pattern refuses. FormatIcebergURI works on plain strings and has no error result.
 */
#include "pkg/block/azure/url.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "platform/httpclient/url.h"

namespace vexmor::block::azure {

namespace {

// Searched anywhere in the text and anchored at its end. The "." between account and domain is
// deliberately an any-character, as the addresses stored by other services were checked with it.
const std::regex& StorageURLPattern() {
  static const std::regex re(R"(https://([\w]+).([\w.-]+)[/:][-\w/!,]*$)", std::regex::ECMAScript);
  return re;
}

// scheme, account, service kind, endpoint suffix, container, path.
const std::regex& BlobURIPattern() {
  static const std::regex re(R"(^(https?)://([\w-]+)\.(blob|dfs|adls)\.([\w.-]+?)/([^/]+)/(.+)$)",
                             std::regex::ECMAScript);
  return re;
}

}  // namespace

Result<std::string> EffectiveDomain(std::string_view domain) {
  if (domain.empty()) return std::string(kDefaultDomain);
  if (std::ranges::find(kAllowedDomains, domain) == kAllowedDomains.end()) return Fail(ErrInvalidAzureDomain);
  return std::string(domain);
}

Result<std::pair<std::string, std::string>> ParseURL(const URL& url) {
  URL copy = url;
  // The pattern runs to the end of the text and its last class has no "?" or "=", so a kept query
  // would make a good URL fail.
  copy.raw_query.clear();
  if (!copy.path.empty()) {
    // That class has no "." either, so "/c/./x/../y" has to become "/c/y" first.
    copy.raw_path = httpclient::RemoveDotSegments(copy.PathAsAddressed());
    auto decoded = httpclient::Unescape(copy.raw_path);
    if (decoded) copy.path = *decoded;
    if (EscapePath(copy.path) == copy.raw_path) copy.raw_path.clear();
  }
  const std::string text = copy.String();
  std::smatch m;
  if (!std::regex_search(text, m, StorageURLPattern())) return Fail(ErrInvalidAzureStorageURL);
  return std::pair<std::string, std::string>{m[1].str(), m[2].str()};
}

Result<std::string> ExtractStorageAccount(const URL& url) {
  const size_t dot = url.host.find('.');
  if (dot == std::string::npos) return Fail(errors::Wrapf(ErrInvalidAddress, "wrong host parts({})", 1));
  return url.host.substr(0, dot);
}

Result<BlobURLInfo> ResolveBlobURLInfoFromURL(const URL& url) {
  if (Error err = ValidateStorageType(url, StorageTypeAzure)) return Fail(err);
  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto account = ExtractStorageAccount(url);
  if (!account) return Fail(account.error());
  const size_t slash = path.find('/');
  BlobURLInfo info;
  info.StorageAccount = *std::move(account);
  info.ContainerName = std::string(path.substr(0, slash));
  info.BlobPath = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
  info.ContainerURL = fmt::format("{}://{}/{}", url.scheme, url.host, info.ContainerName);
  info.Host = url.host;
  return info;
}

Result<BlobURLInfo> resolveBlobURLInfo(const ObjectPointer& obj) {
  // Parsing alone decides here: the identifier's type is not consulted, and an identifier that
  // parses but fails to resolve does not fall back to the namespace.
  if (auto full = ParseURI(obj.Identifier)) return ResolveBlobURLInfoFromURL(*full);
  auto ns = ParseURI(obj.StorageNamespace);
  if (!ns) return Fail(ns.error());
  auto info = ResolveBlobURLInfoFromURL(*ns);
  if (!info) return Fail(info.error());
  // Without the empty check a namespace that is a bare container would give "/a/b" instead of
  // "a/b".
  info->BlobPath = info->BlobPath.empty() ? obj.Identifier : info->BlobPath + "/" + obj.Identifier;
  return info;
}

std::string FormatIcebergURI(const std::string& uri) {
  std::smatch m;
  if (!std::regex_match(uri, m, BlobURIPattern())) return uri;
  return fmt::format("{}://{}@{}.dfs.{}/{}", m[1].str() == "http" ? "abfs" : "abfss", m[5].str(), m[2].str(),
                     m[4].str(), m[6].str());
}

}  // namespace vexmor::block::azure
