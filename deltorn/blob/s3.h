#pragma once
// The S3 driver: a bucket of Amazon S3 or of an S3-compatible service, over the system's S3 client.

#include <memory>
#include <string>

#include "deltorn/blob/mux.h"

namespace vexmor::block::s3 {
struct ClientConfig;
}

namespace deltorn::blob {

// The bucket named on the service that config addresses.
BucketPtr NewS3Bucket(std::shared_ptr<const vexmor::block::s3::ClientConfig> config, std::string bucket);

// The opener of "s3" URLs: s3://bucket?endpoint=...&disableSSL=...&s3ForcePathStyle=...&region=...;
// credentials and region otherwise come from the environment and shared configuration.
std::shared_ptr<BucketURLOpener> NewS3URLOpener();

}  // namespace deltorn::blob
