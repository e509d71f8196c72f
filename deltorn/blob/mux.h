#pragma once
// Opening buckets by URL. A mux maps URL schemes to openers; the query parameter "prefix" is
// applied by the mux for every driver, the other parameters are the driver's own.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deltorn/blob/bucket.h"
#include "platform/httpclient/url.h"

namespace deltorn::blob {

class BucketURLOpener {
 public:
  virtual ~BucketURLOpener() = default;
  virtual Result<BucketPtr> OpenBucketURL(const Context& ctx, const vexmor::httpclient::URL& url) = 0;
};

// Query parameters in order of appearance, unescaped.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
Result<QueryParams> ParseQuery(std::string_view raw_query);

class URLMux {
 public:
  // Fails when the scheme already has an opener or is not a valid scheme name.
  Error RegisterBucket(const std::string& scheme, std::shared_ptr<BucketURLOpener> opener);
  Result<BucketPtr> OpenBucket(const Context& ctx, std::string_view url);
  bool ValidBucketScheme(const std::string& scheme) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<BucketURLOpener>> openers_;
};

// The process-wide mux, with the drivers for "file", "s3", "azblob" and "gs".
URLMux& DefaultURLMux();

// Drivers, for tests and for openers of other schemes.
// A directory; with create_dir the directory is made when missing.
Result<BucketPtr> OpenFileBucket(const std::string& dir, bool create_dir);

}  // namespace deltorn::blob
