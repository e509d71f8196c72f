#pragma once
// The S3 client's wire is the storage clients' shared one.

#include "pkg/block/httpwire/httpwire.h"

namespace vexmor::block::s3 {

using httpwire::HttpRequest;
using httpwire::HttpResponse;
using httpwire::kDefaultStallTimeout;
using httpwire::NewHTTPClient;
using httpwire::Send;

}  // namespace vexmor::block::s3
