#pragma once
// Openers of the cloud drivers that the default mux registers besides "file" and "s3".

#include <memory>

#include "deltorn/blob/mux.h"

namespace deltorn::blob {

// "azblob://container": Azure Blob Storage.
std::shared_ptr<BucketURLOpener> NewAzureURLOpener();
// "gs://bucket": Google Cloud Storage.
std::shared_ptr<BucketURLOpener> NewGCSURLOpener();

}  // namespace deltorn::blob
