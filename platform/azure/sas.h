#pragma once
// Shared access signatures for one blob of Azure Blob Storage: a service SAS signed with the
// account key, or a user delegation SAS signed with a key the service handed out to a token
// holder. String-to-sign and query parameters follow the published formats of the service version
// kServiceVersion.

#include <optional>
#include <string>

#include "platform/azure/sharedkey.h"

namespace vexmor::azure {

// The signature values that a blob SAS of this system sets; the others stay empty.
struct BlobSignatureValues {
  std::string Protocol = "https";  // "https" or "https,http"
  Time ExpiryTime{};
  std::optional<std::string> SnapshotTime;  // as the snapshot parameter names it
  std::string Permissions;                  // letters in canonical order ("raw", "r", "aw")
  std::string ContainerName;
  std::string BlobName;  // unescaped
  std::string ContentDisposition;
};

// Canonical permission letters of a blob SAS in the order the service expects them.
struct BlobPermissions {
  bool Read = false, Add = false, Create = false, Write = false, Delete = false;
  std::string String() const;
};

// A key for user delegation SAS, as Get User Delegation Key answers it.
struct UserDelegationKey {
  std::string SignedOID;
  std::string SignedTID;
  std::string SignedStart;   // ISO 8601 as answered
  std::string SignedExpiry;  // ISO 8601 as answered
  std::string SignedService;
  std::string SignedVersion;
  std::string Value;  // base64
};

// Query parameters of a signed SAS, in the order they are written.
struct SASQueryParameters {
  Pairs params;
  // The delegation key's expiry, for a user delegation SAS.
  std::optional<std::string> SignedKeyExpiry;
  // "sv=...&sr=...&sig=..." with every value query-escaped.
  std::string Encode() const;
};

std::string ServiceSASStringToSign(const BlobSignatureValues& v, std::string_view account);
std::string UserDelegationSASStringToSign(const BlobSignatureValues& v, std::string_view account,
                                          const UserDelegationKey& key);

SASQueryParameters SignWithSharedKey(const BlobSignatureValues& v, const SharedKeyCredential& cred);
// Fails when the key's value is not base64.
Result<SASQueryParameters> SignWithUserDelegation(const BlobSignatureValues& v, std::string_view account,
                                                  const UserDelegationKey& key);

}  // namespace vexmor::azure
