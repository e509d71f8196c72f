/*
 * Provides buckets over the S3 client, and the opener that builds them from URLs. The opener turns
 * query parameters into settings, has them completed into a client configuration, and hands that
 * to a bucket, which keeps one client for its whole life. Object calls go straight to that client,
 * except that a write first gathers its body in memory. A missing object on read and a failed
 * create-only write get error codes of the blob layer, so callers can recognise them without
 * knowing S3.
 */
#include "deltorn/blob/s3.h"

#include <cstdlib>

#include "pkg/block/params/s3.h"
#include "pkg/block/s3/adapter.h"
#include "pkg/block/s3/client.h"

namespace deltorn::blob {

namespace errors = vexmor::errors;
namespace s3 = vexmor::block::s3;

namespace {

class S3Bucket final : public Bucket {
 public:
  // The region falls back here as well as in the opener, because NewS3Bucket also accepts
  // configurations that did not come through a URL.
  S3Bucket(std::shared_ptr<const s3::ClientConfig> config, std::string bucket)
      : client_(std::make_shared<s3::Client>(config, config->Region.empty() ? "us-east-1" : config->Region)),
        bucket_(std::move(bucket)) {}

  Result<ReaderPtr> NewReader(const Context& ctx, const std::string& key) override {
    auto out = client_->GetObject(ctx, bucket_, key, "", "");
    if (!out) {
      if (s3::isErrNotFound(out.error())) return vexmor::Fail(WithCode(out.error(), ErrNotFound));
      return vexmor::Fail(out.error());
    }
    return ReaderPtr(std::move(out->Body));
  }

  Error Write(const Context& ctx, const std::string& key, Reader& data, const WriterOptions& options) override {
    // The options are settled before the body is read, so a failure here leaves data unconsumed.
    auto upload = ApplyBeforeWrite(options);
    if (!upload) return upload.error();
    // Objects of a log are small (commit files, checkpoints of one table): one PUT of the whole
    // body, which S3 stores completely or not at all.
    auto body = vexmor::block::ReadAll(data);
    if (!body) return body.error();
    std::vector<std::pair<std::string, std::string>> headers;
    // With this header the service stores the object only if the key does not exist yet, so of
    // several writers creating the same key just one succeeds.
    if (upload->IfNotExists) headers.emplace_back("If-None-Match", "*");
    // The size must be taken before the next line moves the body away.
    const auto size = static_cast<int64_t>(body->size());
    vexmor::block::StringReader reader(*std::move(body));
    auto put = client_->PutObject(ctx, bucket_, key, reader, size, headers);
    if (!put) {
      const auto* se = errors::As<s3::ServiceError>(put.error());
      // 412 means that the object already exists, 409 that a concurrent write to the key got in
      // the way. Without IfNotExists neither is a lost race, and the error is returned as it came.
      if (upload->IfNotExists && se != nullptr && (se->StatusCode == 412 || se->StatusCode == 409)) {
        return WithCode(put.error(), ErrFailedPrecondition);
      }
      return put.error();
    }
    return {};
  }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    auto head = client_->HeadObject(ctx, bucket_, key, "");
    if (head) return true;
    // Only a definite "not found" counts as absence; an outage must not look like a missing
    // object.
    if (s3::isErrNotFound(head.error())) return false;
    return vexmor::Fail(head.error());
  }

  Result<ListPage> List(const Context& ctx, const std::string& prefix, const std::string& page_token, int) override {
    // The last key handed out is the token: a listing resumes after it on any S3 service.
    auto out = client_->ListObjectsV2(ctx, bucket_, prefix, page_token, "");
    if (!out) return vexmor::Fail(out.error());
    ListPage page;
    for (auto& o : out->Objects) {
      page.Objects.push_back({std::move(o.Key), o.LastModified.value_or(std::chrono::system_clock::time_point()),
                              static_cast<uint64_t>(std::max<int64_t>(0, o.Size.value_or(0)))});
    }
    // A truncated page ending in key "c" gives the token "c". An empty page has no last key, and
    // calling back() on it would be undefined.
    if (out->IsTruncated && !page.Objects.empty()) page.NextPageToken = page.Objects.back().Key;
    return page;
  }

 private:
  std::shared_ptr<const s3::Client> client_;
  const std::string bucket_;
};

class S3Opener final : public BucketURLOpener {
 public:
  Result<BucketPtr> OpenBucketURL(const Context& ctx, const vexmor::httpclient::URL& url) override {
    auto query = ParseQuery(url.raw_query);
    if (!query) return vexmor::Fail(query.error());
    vexmor::block::params::S3 settings;
    bool disable_ssl = false;
    for (const auto& [k, v] : *query) {
      if (k == "endpoint") {
        settings.Endpoint = v;
      } else if (k == "region") {
        settings.Region = v;
      } else if (k == "s3ForcePathStyle") {
        settings.ForcePathStyle = v == "true" || v == "1";
      } else if (k == "disableSSL") {
        disable_ssl = v == "true" || v == "1";
      } else {
        return vexmor::Fail(errors::Errorf("open bucket {}: invalid query parameter \"{}\"", url.Redacted(), k));
      }
    }
    if (!settings.Endpoint.empty() && settings.Endpoint.find("://") == std::string::npos) {
      settings.Endpoint = (disable_ssl ? "http://" : "https://") + settings.Endpoint;
    }
    auto config = s3::LoadConfig(ctx, settings);
    if (!config) return vexmor::Fail(config.error());
    if (config->Region.empty()) config->Region = "us-east-1";
    return NewS3Bucket(std::make_shared<const s3::ClientConfig>(*std::move(config)), url.host);
  }
};

}  // namespace

BucketPtr NewS3Bucket(std::shared_ptr<const s3::ClientConfig> config, std::string bucket) {
  return std::make_shared<S3Bucket>(std::move(config), std::move(bucket));
}

std::shared_ptr<BucketURLOpener> NewS3URLOpener() { return std::make_shared<S3Opener>(); }

}  // namespace deltorn::blob
