/*
 * Turns connection properties into an S3 client configuration and registers an opener for it under
 * a URL scheme. The configuration is loaded once, at registration, and shared by the buckets
 * opened later; endpoint and path style are added as each bucket is opened.
 */
#include "deltorn/storage/storage.h"

#include <cstdio>

#include "deltorn/blob/s3.h"
#include "pkg/block/params/s3.h"
#include "pkg/block/s3/adapter.h"
#include "pkg/block/s3/client.h"

namespace deltorn::storage {

namespace s3 = vexmor::block::s3;

vexmor::Result<s3::ClientConfig> GenerateConfig(const vexmor::Context& ctx, const AWSProperties& properties) {
  vexmor::block::params::S3 settings;
  settings.Region = properties.Region;
  auto cfg = s3::LoadConfig(ctx, settings);
  if (!cfg) return vexmor::Fail(cfg.error());
  // Reached only when neither the properties nor the loaded settings name a region.
  if (cfg->Region.empty()) cfg->Region = "us-east-1";
  if (properties.CredsProvider) cfg->Credentials = properties.CredsProvider;
  return cfg;
}

vexmor::Result<blob::BucketPtr> S3CompatBucketURLOpener::OpenBucketURL(const vexmor::Context&,
                                                                       const vexmor::httpclient::URL& url) {
  // Works on a copy, since the loaded configuration is const and shared between calls.
  auto cfg = std::make_shared<s3::ClientConfig>(*cfg_);
  cfg->Endpoint = awsProps_.Endpoint;
  cfg->ForcePathStyle = awsProps_.ForcePathStyle;
  return blob::NewS3Bucket(std::move(cfg), url.host);
}

void RegisterS3CompatBucketURLOpener(const std::string& scheme, const AWSProperties& properties, blob::URLMux* mux) {
  auto cfg = GenerateConfig(vexmor::context::Background(), properties);
  s3::ClientConfig loaded;
  if (cfg) {
    loaded = *std::move(cfg);
  } else {
    // Not reported here: every request of the opener's buckets fails with the loading error.
    loaded.Region = "us-east-1";
    // Region and failing credentials replace the whole configuration, so opening a bucket still
    // works and the loading error surfaces on its requests.
    loaded.Credentials = vexmor::aws::FailingProvider(cfg.error());
  }
  auto opener = std::make_shared<S3CompatBucketURLOpener>(std::make_shared<const s3::ClientConfig>(std::move(loaded)),
                                                          properties);
  blob::URLMux& target = mux ? *mux : blob::DefaultURLMux();
  if (vexmor::Error e = target.RegisterBucket(scheme, std::move(opener))) {
    std::fprintf(stdout, "%s\n", e.Message().c_str());
    std::fflush(stdout);
  }
}

}  // namespace deltorn::storage
