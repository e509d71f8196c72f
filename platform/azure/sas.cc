/*
 * Lays out the values of a blob SAS twice: as newline-separated text that is signed with
 * HMAC-SHA256, and as query pairs that carry the same values to the service. The signature is
 * appended last as "sig". A service SAS signs with the account's credential, a delegation SAS with
 * the decoded delegation key, whose describing fields join both layouts. A value changed in one
 * layout must change in the other, or the signature no longer fits the query. Pairs hold raw
 * values until Encode escapes them.
 */
#include "platform/azure/sas.h"

#include <fmt/format.h>

#include "platform/httpclient/url.h"
#include "platform/text/text.h"

namespace vexmor::azure {

namespace {

// "/blob/account/container/blob": blob names are signed unescaped.
std::string CanonicalResource(const BlobSignatureValues& v, std::string_view account) {
  return fmt::format("/blob/{}/{}/{}", account, v.ContainerName, v.BlobName);
}

// Used for both the signed resource type and "sr", so the two agree.
std::string Resource(const BlobSignatureValues& v) { return v.SnapshotTime ? "bs" : "b"; }

// The parameters every blob SAS of this system carries, before the delegation fields.
Pairs CommonHead(const BlobSignatureValues& v) {
  return {{"sv", std::string(kServiceVersion)},
          {"spr", v.Protocol},
          {"se", ISO8601Seconds(v.ExpiryTime)},
          {"sp", v.Permissions}};
}

// Absent values are left out of the query, although the string-to-sign still keeps an empty line
// for them.
void AppendTail(const BlobSignatureValues& v, Pairs& params) {
  params.emplace_back("sr", Resource(v));
  if (v.SnapshotTime) params.emplace_back("snapshot", *v.SnapshotTime);
  if (!v.ContentDisposition.empty()) params.emplace_back("rscd", v.ContentDisposition);
}

}  // namespace

// The order is fixed by the code, not by the caller: Write and Read together give "rw". With
// nothing set the result is empty.
std::string BlobPermissions::String() const {
  std::string out;
  if (Read) out += 'r';
  if (Add) out += 'a';
  if (Create) out += 'c';
  if (Write) out += 'w';
  if (Delete) out += 'd';
  return out;
}

// Names are written as they are, so they must need no escaping. A value such as "a b=c" becomes
// "a+b%3Dc".
std::string SASQueryParameters::Encode() const {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + httpclient::QueryEscape(value);
  }
  return out;
}

// Fields count by position, so an unused one still takes its line: 16 fields, 15 newlines, and
// none after the last. The content disposition is the second of the five overrides.
std::string ServiceSASStringToSign(const BlobSignatureValues& v, std::string_view account) {
  // permissions, start, expiry, resource, identifier, IP, protocol, version, resource type,
  // snapshot time, encryption scope, then the five response header overrides.
  return fmt::format("{}\n\n{}\n{}\n\n\n{}\n{}\n{}\n{}\n\n\n{}\n\n\n", v.Permissions, ISO8601Seconds(v.ExpiryTime),
                     CanonicalResource(v, account), v.Protocol, kServiceVersion, Resource(v),
                     v.SnapshotTime.value_or(""), v.ContentDisposition);
}

// The key's times go in exactly as the service answered them, not reformatted, and the query
// repeats the same text in "skt" and "ske".
std::string UserDelegationSASStringToSign(const BlobSignatureValues& v, std::string_view account,
                                          const UserDelegationKey& key) {
  // permissions, start, expiry, resource, the six key fields, authorized and unauthorized object
  // ids, correlation id, IP, protocol, version, resource type, snapshot time, encryption scope,
  // then the five response header overrides.
  return fmt::format("{}\n\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n\n\n\n\n{}\n{}\n{}\n{}\n\n\n{}\n\n\n", v.Permissions,
                     ISO8601Seconds(v.ExpiryTime), CanonicalResource(v, account), key.SignedOID, key.SignedTID,
                     key.SignedStart, key.SignedExpiry, key.SignedService, key.SignedVersion, v.Protocol,
                     kServiceVersion, Resource(v), v.SnapshotTime.value_or(""), v.ContentDisposition);
}

SASQueryParameters SignWithSharedKey(const BlobSignatureValues& v, const SharedKeyCredential& cred) {
  SASQueryParameters out;
  out.params = CommonHead(v);
  AppendTail(v, out.params);
  // The signature is computed from v, not from the pairs, and is added once they are complete.
  out.params.emplace_back("sig", cred.ComputeHMAC(ServiceSASStringToSign(v, cred.AccountName())));
  return out;
}

Result<SASQueryParameters> SignWithUserDelegation(const BlobSignatureValues& v, std::string_view account,
                                                  const UserDelegationKey& key) {
  // The delegation key takes the place of the account key as the HMAC secret, so an empty or
  // malformed value fails here, before anything is signed.
  auto secret = SharedKeyCredential::New(std::string(account), key.Value);
  if (!secret) return Fail(errors::Wrap(secret.error(), "user delegation key"));
  SASQueryParameters out;
  out.params = CommonHead(v);
  // The list holds pointers so that each string is copied just once, into params.
  for (auto [name, value] :
       std::initializer_list<std::pair<const char*, const std::string*>>{{"skoid", &key.SignedOID},
                                                                         {"sktid", &key.SignedTID},
                                                                         {"skt", &key.SignedStart},
                                                                         {"ske", &key.SignedExpiry},
                                                                         {"sks", &key.SignedService},
                                                                         {"skv", &key.SignedVersion}}) {
    out.params.emplace_back(name, *value);
  }
  AppendTail(v, out.params);
  out.params.emplace_back("sig", secret->ComputeHMAC(UserDelegationSASStringToSign(v, account, key)));
  // SignWithSharedKey leaves this unset, which tells the two kinds of result apart.
  out.SignedKeyExpiry = key.SignedExpiry;
  return out;
}

}  // namespace vexmor::azure
