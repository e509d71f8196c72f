/*
 * Builds signed URLs that let a client read or write a blob directly, or upload one block of it.
 * The public methods choose the permissions; one shared method resolves the blob, signs with the
 * account key or a user delegation key, and assembles the URL with the expiry that really applies.
 * The helpers format the download's file name and the block ids, which multipart completion must
 * be able to compute again.
 */
#include <algorithm>

#include <fmt/format.h>

// Records and calls name only the fields they use; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pkg/block/azure/adapter.h"
#include "pkg/block/azure/internal.h"
#include "platform/httpclient/url.h"
#include "platform/text/text.h"

namespace vexmor::block::azure {

namespace {

bool IsTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}
// The bounds shut out the space, control characters, DEL and bytes from 0x80 up.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

}  // namespace

namespace internal {

// Takes the last path element and picks the simplest form that can carry it: bare for "a/b.txt",
// quoted for "my file.txt", percent-escaped once a byte lies outside printable ASCII.
std::string AttachmentDisposition(const std::string& filename) {
  std::string_view name = filename;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Trailing slashes are dropped first, so "a/b/" gives "b". An empty name, or one made of slashes
  // alone, gives "/", which is no token character and ends up quoted.
  std::string base;
  if (name.empty()) {
    base = "/";
  } else {
    const size_t slash = name.rfind('/');
    base = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  }
  const bool needs_encoding = std::ranges::any_of(base, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // A tab passes here because a quoted string may hold it; it is no token character, so it
    // forces the quoted form.
    return (c < ' ' || c > '~') && c != '\t';
  });
  if (needs_encoding) {
    // RFC 2231: the value in UTF-8, percent-escaped except for token characters.
    std::string out = "attachment; filename*=utf-8''";
    for (unsigned char c : base) {
      // These three are token characters but have a meaning in the extended form, so they are
      // escaped too: a UTF-8 "é%.txt" becomes "%C3%A9%25.txt".
      if (IsTokenChar(c) && c != '*' && c != '\'' && c != '%') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  if (!base.empty() && std::ranges::all_of(base, [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return "attachment; filename=" + base;
  }
  std::string out = "attachment; filename=\"";
  for (char c : base) {
    // A quote or backslash inside would otherwise end the string or escape its neighbour: a"b is
    // written as a\"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The padding gives ids of equal length, as the service demands within one blob: part 7 is
// "00000007" and encodes to "MDAwMDAwMDc=". Completion calls this same function, so a change of
// format would strand uploads in progress.
std::string presignedPartBlockID(int part_number) { return text::Base64Encode(fmt::format("{:08d}", part_number)); }

}  // namespace internal

Time Adapter::newPreSignedTime() const {
  return now_factory_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(pre_signed_expiry_);
}

Result<PreSignedURL> Adapter::GetPreSignedURL(const Context& ctx, const ObjectPointer& obj, PreSignMode mode,
                                              const std::string& filename) {
  // The refusal comes before the report is created, so it is not recorded as an operation.
  if (disable_pre_signed_) return Fail(ErrOperationNotSupported);
  OperationReport report(Histograms(), "GetPreSignedURL", obj.StorageID);
  vexmor::azure::BlobPermissions permissions{.Read = true};
  // Write mode adds to the read permission and does not replace it.
  if (mode == PreSignModeWrite) permissions.Add = permissions.Write = true;
  auto out = getPreSignedURL(ctx, obj, permissions, filename);
  if (!out) report.Failed();
  return out;
}

Result<PreSignedURL> Adapter::getPreSignedURL(const Context& ctx, const ObjectPointer& obj,
                                              const vexmor::azure::BlobPermissions& permissions,
                                              const std::string& filename) {
  // Checked again because the multipart copy and other callers enter here directly.
  if (disable_pre_signed_) return Fail(ErrOperationNotSupported);
  auto info = resolveBlobURLInfo(obj);
  if (!info) return Fail(info.error());
  vexmor::azure::BlobSignatureValues values;
  if (permissions.Read && !filename.empty()) values.ContentDisposition = internal::AttachmentDisposition(filename);
  Time expiry = newPreSignedTime();
  values.ExpiryTime = expiry;
  values.Permissions = permissions.String();
  values.ContainerName = info->ContainerName;
  values.BlobName = info->BlobPath;
  const params::Azure& settings = client_cache_->Params();
  vexmor::azure::SASQueryParameters sas;
  // The configured key can sign for its own account alone. Another account, or a configuration
  // without a key, takes the user delegation route, which may fail on the key request.
  if (info->StorageAccount == settings.StorageAccount && !settings.StorageAccessKey.empty()) {
    auto key = vexmor::azure::SharedKeyCredential::New(settings.StorageAccount, settings.StorageAccessKey);
    if (!key) return Fail(key.error());
    sas = vexmor::azure::SignWithSharedKey(values, *key);
  } else {
    auto udc = client_cache_->NewUDC(ctx, info->StorageAccount, expiry);
    if (!udc) return Fail(udc.error());
    auto signed_values = vexmor::azure::SignWithUserDelegation(values, info->StorageAccount, *udc);
    if (!signed_values) return Fail(signed_values.error());
    sas = *std::move(signed_values);
  }
  if (sas.SignedKeyExpiry) {
    // A signature dies with the delegation key behind it, so the earlier time is reported: a URL
    // meant to last until 12:00 under a key that ends at 11:30 returns 11:30. A key expiry that
    // cannot be parsed leaves the time unchanged.
    if (auto key_expiry = ParseRFC3339(*sas.SignedKeyExpiry); key_expiry && *key_expiry < expiry) expiry = *key_expiry;
  }
  std::string endpoint = !settings.TestEndpointURL.empty()
                             ? settings.TestEndpointURL
                             : fmt::format("https://{}.{}", info->StorageAccount, settings.Domain);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  std::string path = "/" + info->ContainerName + "/" + info->BlobPath;
  std::string collapsed;
  for (char c : path) {
    if (c == '/' && collapsed.ends_with('/')) continue;
    collapsed += c;
  }
  const std::string escaped = httpclient::RemoveDotSegments(httpclient::PathEscape(collapsed));
  return PreSignedURL{endpoint + escaped + "?" + sas.Encode(), expiry};
}

Result<std::string> Adapter::GetPresignUploadPartURL(const Context& ctx, const ObjectPointer& obj, const std::string&,
                                                     int part_number) {
  if (disable_pre_signed_) return Fail(ErrOperationNotSupported);
  auto url = getPreSignedURL(ctx, obj, vexmor::azure::BlobPermissions{.Add = true, .Write = true}, "");
  if (!url) return Fail(url.error());
  // The signed URL already has its query, so the block parameters are appended with "&". The id is
  // escaped because base64 can contain "+", "/" and "=".
  return url->URL + "&comp=block&blockid=" + httpclient::QueryEscape(internal::presignedPartBlockID(part_number));
}

}  // namespace vexmor::block::azure
