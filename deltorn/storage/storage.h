#pragma once
// Buckets of an S3-compatible endpoint under a URL scheme of the caller's choosing: the "formats"
// module reads repositories through the product's S3 endpoint as "vexmor://<repository>/...".

#include <memory>
#include <string>

#include "deltorn/blob/mux.h"
#include "platform/aws/credentials.h"

namespace vexmor::block::s3 {
struct ClientConfig;
}

namespace deltorn::storage {

struct AWSProperties {
  std::string Region;                      // empty: from the environment or shared configuration, else us-east-1
  bool ForcePathStyle = false;             // address buckets by path, not by host name
  vexmor::aws::ProviderPtr CredsProvider;  // null: the standard credential sources
  std::string Endpoint;                    // base URL of the service
};

// The S3 client configuration of the properties.
vexmor::Result<vexmor::block::s3::ClientConfig> GenerateConfig(const vexmor::Context& ctx,
                                                               const AWSProperties& properties);

class S3CompatBucketURLOpener final : public blob::BucketURLOpener {
 public:
  S3CompatBucketURLOpener(std::shared_ptr<const vexmor::block::s3::ClientConfig> cfg, AWSProperties props)
      : cfg_(std::move(cfg)), awsProps_(std::move(props)) {}
  // The bucket named by the URL's host; its path and query are not used.
  vexmor::Result<blob::BucketPtr> OpenBucketURL(const vexmor::Context& ctx,
                                                const vexmor::httpclient::URL& url) override;

 private:
  const std::shared_ptr<const vexmor::block::s3::ClientConfig> cfg_;
  const AWSProperties awsProps_;
};

// Registers the opener for scheme on mux (the default mux when null). Never fails towards the
// caller: a configuration that cannot be loaded leaves an opener whose buckets fail, and a failed
// registration (scheme taken, or not a scheme name) prints one line on standard output.
void RegisterS3CompatBucketURLOpener(const std::string& scheme, const AWSProperties& properties, blob::URLMux* mux);

}  // namespace deltorn::storage
