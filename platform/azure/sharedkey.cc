/*
 * Turns a request into an Authorization value: SharedKeyStringToSign folds method, headers, path
 * and query into one canonical text, ComputeHMAC signs it with the decoded key, and
 * SharedKeyAuthorization joins account and signature. SAS signing uses the same credential type
 * and the time format at the end. The functions keep no state between calls.
 */
#include "platform/azure/sharedkey.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/text/text.h"

namespace vexmor::azure {

namespace {

// The result points into s, so it must not outlive the text behind it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Values of one header, joined by "," as the service reads repeated headers.
std::string HeaderValue(const Pairs& headers, std::string_view lower_name) {
  // A missing header yields an empty string, which keeps its line in the string-to-sign.
  std::string out;
  // A flag is needed because out may still be empty after a first, empty value: "" and "x" must
  // give ",x".
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (text::ToLowerASCII(name) != lower_name) continue;
    if (!first) out += ',';
    out += Trim(value);
    first = false;
  }
  return out;
}

}  // namespace

Result<SharedKeyCredential> SharedKeyCredential::New(std::string account, std::string_view base64_key) {
  auto key = text::Base64Decode(base64_key);
  // An empty key counts as malformed too, so a credential always holds at least one key byte.
  if (!key || key->empty()) return Fail(errors::New("decode account key: not standard base64 text"));
  return SharedKeyCredential(std::move(account), *std::move(key));
}

std::string SharedKeyCredential::ComputeHMAC(std::string_view text) const {
  // SHA-256 fills 32 bytes of this buffer, and len limits the encoding to them, giving 44
  // characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &len);
  return text::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string SharedKeyStringToSign(const SharedKeyRequest& req, std::string_view account) {
  std::string content_length = HeaderValue(req.headers, "content-length");
  // Since 2015-02-21 a zero length is signed as an empty line.
  if (content_length == "0") content_length.clear();
  std::string out = req.method + "\n";
  for (std::string_view name : {"content-encoding", "content-language"}) out += HeaderValue(req.headers, name) + "\n";
  out += content_length + "\n";
  for (std::string_view name : {"content-md5", "content-type", "date", "if-modified-since", "if-match", "if-none-match",
                                "if-unmodified-since", "range"}) {
    out += HeaderValue(req.headers, name) + "\n";
  }
  // The map sorts the names, so the order of the headers in the request does not matter. Values of
  // a repeated name keep their order: " v1 " and "v2" become "x-ms-meta-k:v1,v2".
  std::map<std::string, std::string> ms;
  for (const auto& [name, value] : req.headers) {
    std::string lower = text::ToLowerASCII(name);
    if (!lower.starts_with("x-ms-")) continue;
    auto [it, fresh] = ms.try_emplace(lower, std::string(Trim(value)));
    if (!fresh) it->second += "," + std::string(Trim(value));
  }
  for (const auto& [name, value] : ms) out += name + ":" + value + "\n";
  // The account is put in front even when the path already begins with it: "/acct/c" is signed as
  // "/acct/acct/c". An empty path becomes "/acct/".
  out += "/" + std::string(account) + (req.path.empty() ? "/" : req.path);
  std::map<std::string, std::vector<std::string>> query;
  // Names that differ only in case are merged and their values sorted: B=2, a=z, b=1 gives
  // "\na:z\nb:1,2".
  for (const auto& [name, value] : req.query) query[text::ToLowerASCII(name)].push_back(value);
  for (auto& [name, values] : query) {
    std::ranges::sort(values);
    out += "\n" + name + ":" + fmt::format("{}", fmt::join(values, ","));
  }
  return out;
}

std::string SharedKeyAuthorization(const SharedKeyRequest& req, const SharedKeyCredential& cred) {
  return "SharedKey " + cred.AccountName() + ":" + cred.ComputeHMAC(SharedKeyStringToSign(req, cred.AccountName()));
}

namespace {
// Fractions of a second are dropped. The two formats below need 29 and 20 characters, well within
// the buffer; a longer one must still fit in 64 with its terminator.
std::string FormatUTC(Time t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
}  // namespace

std::string HTTPDate(Time t) { return FormatUTC(t, "%a, %d %b %Y %H:%M:%S GMT"); }

std::string ISO8601Seconds(Time t) { return FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace vexmor::azure
