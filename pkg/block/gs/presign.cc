// Pre-signed URLs: V4 signed by the client's service account (or the adapter's own signing identity
// when it has one). A URL is a bearer credential: it is returned to the caller and never logged.

#include <algorithm>

#include <fmt/format.h>

#include "pkg/block/gs/adapter.h"
#include "pkg/block/gs/internal.h"
#include "pkg/logging/logging.h"

namespace vexmor::block::gs {

namespace {

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// The last element of a slash-separated path, as Go's path.Base: trailing slashes dropped, "/" for
// a path of slashes only.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

namespace internal {

// `attachment; filename=<value>` by RFC 2045 and RFC 2231: a token as it is, other ASCII text
// quoted, and text with bytes outside printable ASCII as filename*=utf-8''<percent-encoded>.
std::string ContentDispositionAttachment(std::string_view filename) {
  std::string out = "attachment; filename";
  const bool needs_encoding =
      std::ranges::any_of(filename, [](unsigned char c) { return (c < ' ' || c > '~') && c != '\t'; });
  if (needs_encoding) {
    out += "*=utf-8''";
    for (unsigned char c : filename) {
      if (IsTokenChar(c) && c != '*' && c != '\'' && c != '%') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  out += '=';
  if (std::ranges::all_of(filename, [](unsigned char c) { return IsTokenChar(c); })) return out + std::string(filename);
  out += '"';
  for (char c : filename) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace internal

Result<PreSignedURL> Adapter::sign(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& method, std::vector<std::pair<std::string, std::string>> query) {
  // The URL states its signing time and its lifetime in whole seconds and lapses at their sum; the
  // clock is read once and both are cut to the second, so the expiry reported is that instant
  // rather than up to a second after it.
  const Time now =
      std::chrono::time_point_cast<Time::duration>(std::chrono::floor<std::chrono::seconds>(nowFactory_()));
  const Time expiry = now + std::chrono::floor<std::chrono::seconds>(preSignedExpiry_);
  gcs::SignedURLOptions opts{.GoogleAccessID = "",
                             .PrivateKeyPEM = "",
                             .Method = method,
                             .Expires = expiry,
                             .QueryParameters = std::move(query)};
  if (!presignedGoogleAccessID_.empty() && !presignedPrivateKey_.empty()) {
    opts.GoogleAccessID = presignedGoogleAccessID_;
    opts.PrivateKeyPEM = presignedPrivateKey_;
  }
  auto url = client_->SignedURL(ctx, bucket, object, std::move(opts), now);
  if (!url) return Fail(url.error());
  return PreSignedURL{.URL = *std::move(url), .Expiry = expiry};
}

Result<PreSignedURL> Adapter::GetPreSignedURL(const Context& ctx, const ObjectPointer& obj, PreSignMode mode,
                                              const std::string& filename) {
  if (disablePreSigned_) return Fail(ErrOperationNotSupported);
  internal::Report report("GetPreSignedURL", obj.StorageID);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  const auto& [bucket, object] = *params;
  // Objects that do not exist yet get URLs too: only a customer key in the way refuses.
  if (auto attrs = client_->Attrs(ctx, bucket, object); attrs && !attrs->CustomerKeySHA256.empty()) {
    return Fail(ErrPreSignedURLWithCustomerKey);
  }
  std::vector<std::pair<std::string, std::string>> query;
  if (mode != PreSignModeWrite && !filename.empty()) {
    query.emplace_back("response-content-disposition", internal::ContentDispositionAttachment(BaseName(filename)));
  }
  auto url = sign(ctx, bucket, object, mode == PreSignModeWrite ? "PUT" : "GET", std::move(query));
  if (!url) {
    logging::FromContext(ctx).WithError(url.error()).Error("error generating pre-signed URL");
    return report.Fail(url.error());
  }
  return url;
}

Result<std::string> Adapter::GetPresignUploadPartURL(const Context& ctx, const ObjectPointer& obj,
                                                     const std::string& upload_id, int part_number) {
  if (disablePreSigned_) return Fail(ErrOperationNotSupported);
  internal::Report report("GetPresignUploadPartURL", obj.StorageID);
  auto params = extractParamsFromObj(obj);
  if (!params) return report.Fail(params.error());
  auto url = sign(ctx, params->first, internal::PartName(upload_id, part_number), "PUT", {});
  if (!url) return report.Fail(url.error());
  return url->URL;
}

}  // namespace vexmor::block::gs
