/*
 * Turns a URL into an open bucket: the scheme picks a registered opener, the mux takes the
 * "prefix" parameter out of the query, and the opener gets what remains. A prefix that is not
 * empty then wraps the opened bucket, so that callers use keys relative to it. The scheme table is
 * the state shared between threads and is touched only under the mutex, while openers run outside
 * it. A scheme has to be registered before a URL naming it is opened.
 */
#include "deltorn/blob/mux.h"

#include <fmt/format.h>

#include "deltorn/blob/cloud.h"
#include "deltorn/blob/s3.h"
#include "platform/text/text.h"

namespace deltorn::blob {

namespace errors = vexmor::errors;
namespace httpclient = vexmor::httpclient;

namespace {

// The prefix is joined to the key byte for byte, with no separator added: prefix "logs" and key
// "a.json" address "logsa.json", so a prefix meant as a directory must end in a slash.
class PrefixedBucket final : public Bucket {
 public:
  PrefixedBucket(BucketPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Result<vexmor::block::ReaderPtr> NewReader(const Context& ctx, const std::string& key) override {
    return inner_->NewReader(ctx, prefix_ + key);
  }
  Error Write(const Context& ctx, const std::string& key, vexmor::block::Reader& data,
              const WriterOptions& options) override {
    return inner_->Write(ctx, prefix_ + key, data, options);
  }
  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    return inner_->Exists(ctx, prefix_ + key);
  }
  Result<ListPage> List(const Context& ctx, const std::string& prefix, const std::string& page_token,
                        int page_size) override {
    // The page token passes through unchanged in both directions. It belongs to the inner bucket
    // and may itself be a full key, as with S3, so it must be neither extended nor cut.
    auto page = inner_->List(ctx, prefix_ + prefix, page_token, page_size);
    if (!page) return page;
    // Cutting by length relies on the inner listing returning only keys that begin with the
    // requested prefix: with prefix "t/", "t/x" becomes "x".
    for (auto& o : page->Objects) o.Key.erase(0, prefix_.size());
    return page;
  }

 private:
  BucketPtr inner_;
  const std::string prefix_;
};

class FileOpener final : public BucketURLOpener {
 public:
  Result<BucketPtr> OpenBucketURL(const Context&, const httpclient::URL& url) override {
    auto query = ParseQuery(url.raw_query);
    if (!query) return vexmor::Fail(query.error());
    bool create_dir = false;
    for (const auto& [k, v] : *query) {
      if (k == "create_dir") {
        create_dir = v == "true" || v == "1";
      } else if (k != "metadata") {  // no metadata files are ever kept
        return vexmor::Fail(errors::Errorf("open bucket {}: invalid query parameter \"{}\"", url.Redacted(), k));
      }
    }
    if (!url.host.empty() && url.host != "localhost") {
      return vexmor::Fail(errors::Errorf("open bucket {}: file URLs name no host", url.Redacted()));
    }
    auto path = httpclient::Unescape(url.escaped_path);
    if (!path) return vexmor::Fail(path.error());
    return OpenFileBucket(*path, create_dir);
  }
};

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

BucketPtr NewPrefixedBucket(BucketPtr inner, std::string prefix) {
  return std::make_shared<PrefixedBucket>(std::move(inner), std::move(prefix));
}

// Splits before unescaping, so an escaped "&" or "=" stays inside its value. Empty pairs are
// skipped and repeated keys are all kept: "a=1&&b" gives ("a", "1") and ("b", "").
Result<QueryParams> ParseQuery(std::string_view raw_query) {
  QueryParams out;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = httpclient::Unescape(pair.substr(0, eq), true);
    if (!key) return vexmor::Fail(key.error());
    auto value = httpclient::Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!value) return vexmor::Fail(value.error());
    out.emplace_back(*std::move(key), *std::move(value));
  }
  return out;
}

bool URLMux::ValidBucketScheme(const std::string& scheme) const {
  std::lock_guard lock(mu_);
  return openers_.contains(scheme);
}

Error URLMux::RegisterBucket(const std::string& scheme, std::shared_ptr<BucketURLOpener> opener) {
  bool valid = !scheme.empty();
  for (size_t i = 0; i < scheme.size(); ++i) valid = valid && IsSchemeChar(scheme[i], i == 0);
  if (!valid) return errors::Errorf("blob: invalid scheme {}", vexmor::text::Quote(scheme));
  std::lock_guard lock(mu_);
  if (!openers_.emplace(scheme, std::move(opener)).second) {
    return errors::Errorf("blob: scheme {} already registered on mux", vexmor::text::Quote(scheme));
  }
  return {};
}

Result<BucketPtr> URLMux::OpenBucket(const Context& ctx, std::string_view text) {
  auto url = httpclient::ParseURL(text);
  if (!url) return vexmor::Fail(errors::Wrapf(url.error(), "open blob.Bucket"));
  // Holding a reference of its own lets the lock go before the driver runs, so a slow open does
  // not block other users of the mux.
  std::shared_ptr<BucketURLOpener> opener;
  {
    std::lock_guard lock(mu_);
    auto it = openers_.find(url->scheme);
    if (it == openers_.end()) {
      return vexmor::Fail(errors::Errorf("open blob.Bucket: no driver registered for \"{}\" for URL {}", url->scheme,
                                         httpclient::RedactURL(text)));
    }
    opener = it->second;
  }
  // The prefix is the mux's: take it out of the query before the driver sees it.
  auto query = ParseQuery(url->raw_query);
  if (!query) return vexmor::Fail(errors::Wrapf(query.error(), "open blob.Bucket"));
  std::string prefix;
  std::string rest;
  for (const auto& [k, v] : *query) {
    if (k == "prefix") {
      prefix = v;
    } else {
      // The pairs were unescaped by ParseQuery and the driver parses the query again, so they are
      // escaped anew; otherwise a value containing "&" would split in two.
      rest += fmt::format("{}{}={}", rest.empty() ? "" : "&", httpclient::QueryEscape(k), httpclient::QueryEscape(v));
    }
  }
  url->raw_query = rest;
  auto bucket = opener->OpenBucketURL(ctx, *url);
  if (!bucket) return bucket;
  return prefix.empty() ? *bucket : NewPrefixedBucket(*std::move(bucket), std::move(prefix));
}

URLMux& DefaultURLMux() {
  static URLMux* mux = [] {
    auto* m = new URLMux();  // never destroyed: openers may be used until the process ends
    (void)m->RegisterBucket("file", std::make_shared<FileOpener>());
    (void)m->RegisterBucket("s3", NewS3URLOpener());
    (void)m->RegisterBucket("azblob", NewAzureURLOpener());
    (void)m->RegisterBucket("gs", NewGCSURLOpener());
    return m;
  }();
  return *mux;
}

}  // namespace deltorn::blob
