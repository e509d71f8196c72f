#pragma once
// Azure Blob Storage addresses: an https URL whose host is the storage account, "." and an endpoint
// domain, and whose path is the container followed by the blob path. Pure text work; no service
// is called.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/block/adapter.h"

namespace vexmor::block::azure {

inline const Error ErrInvalidAzureDomain = errors::New("invalid Azure Domain");
inline const Error ErrInvalidAzureStorageURL = errors::New("invalid Azure storage URL");

// The public cloud's blob endpoint suffix, used wherever the domain setting is empty.
inline constexpr std::string_view kDefaultDomain = "blob.core.windows.net";
// The endpoint domains the adapter accepts, compared by exact, case-sensitive equality: the public,
// China and US government clouds, and the host suffix under which the local storage emulator
// answers for an account ("account.blob.localhost").
inline constexpr std::array<std::string_view, 4> kAllowedDomains{kDefaultDomain, "blob.core.chinacloudapi.cn",
                                                                 "blob.core.usgovcloudapi.net", "blob.localhost"};

// The domain setting checked: empty gives kDefaultDomain; one outside kAllowedDomains fails with
// ErrInvalidAzureDomain.
Result<std::string> EffectiveDomain(std::string_view domain);

// The resolved address of one blob.
struct BlobURLInfo {
  std::string StorageAccount;  // the host before its first "."
  std::string ContainerURL;    // scheme://host/container
  std::string ContainerName;   // the path's first segment
  std::string BlobPath;        // the other segments joined by "/"; empty for a container
  std::string Host;            // host and port

  bool operator==(const BlobURLInfo&) const = default;
};

// Account and endpoint domain of an https storage URL whose path holds only letters, digits and
// "_-/!,"; anything else fails with ErrInvalidAzureStorageURL itself. The query is ignored.
Result<std::pair<std::string, std::string>> ParseURL(const URL& url);
// The host (port included) before its first "."; a host without "." fails with
// "wrong host parts(1): invalid address".
Result<std::string> ExtractStorageAccount(const URL& url);
Result<BlobURLInfo> ResolveBlobURLInfoFromURL(const URL& url);
// A full identifier (absolute URI or path) is resolved by itself; a relative one under the
// pointer's storage namespace.
Result<BlobURLInfo> resolveBlobURLInfo(const ObjectPointer& obj);

// An http(s) blob, dfs or adls URL in the ABFS form of Iceberg catalogs
// ("abfss://container@account.dfs.suffix/path"); any other text unchanged.
std::string FormatIcebergURI(const std::string& uri);

}  // namespace vexmor::block::azure
