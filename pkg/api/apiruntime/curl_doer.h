#pragma once
// A plain HTTP client over libcurl: one connection per request, no pooling, no retries. It is the
// doer of clients that are given none; the pooled, retrying transport decorates or replaces it.

#include <memory>

#include "pkg/api/apiruntime/http.h"

namespace vexmor::api::apiruntime {

// Only http and https; TLS peers always verified; the path goes out exactly as built; header names
// or values with CR or LF are refused; up to 10 redirects followed. The whole answer body is read
// into memory before Do returns. The exchange ends as soon as the request's context ends, and Do
// then fails with an error that wraps the context's error.
std::shared_ptr<HttpRequestDoer> NewCurlDoer();

}  // namespace vexmor::api::apiruntime
