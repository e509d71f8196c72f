#pragma once
// URLs of the API clients are those of the system's one HTTP client, under the names the generated
// code uses.

#include "platform/httpclient/url.h"

namespace vexmor::api::apiruntime {

using httpclient::ParseURL;
using httpclient::PathEscape;
using httpclient::PathSegmentEscape;
using httpclient::QueryEscape;
using httpclient::ResolvePath;
using httpclient::Unescape;
using httpclient::URL;

}  // namespace vexmor::api::apiruntime
