#pragma once
// The HTTP messages of the API clients are those of the system's one HTTP client, under the names
// the generated code uses; request editors are the API clients' own.

#include <functional>

#include "pkg/api/apiruntime/url.h"
#include "platform/httpclient/http.h"

namespace vexmor::api::apiruntime {

using httpclient::BodyReader;
using httpclient::BytesBody;
using httpclient::CanonicalHeaderKey;
using httpclient::Header;
using httpclient::ReadAllAndClose;
using httpclient::Request;
using httpclient::Response;
using httpclient::ResponsePtr;
using httpclient::StatusCodeOf;
using httpclient::StatusOf;
using httpclient::StatusText;
using HttpRequestDoer = httpclient::Doer;

// May change a request (headers above all) before it is sent; an error stops the call.
using RequestEditorFn = std::function<Error(const Context&, Request&)>;

}  // namespace vexmor::api::apiruntime
