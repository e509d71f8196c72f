#pragma once
// The product API's in-process handler, for tests: every request that a hook's Lua state makes
// in process is sent over loopback HTTP to a fake server (test/fakevexmor), and its answer
// written back, so scripts read the fake's repositories as they would read the server's.

#include <string>

#include "pkg/httputil/handler.h"

namespace vexmor::test::apiforward {

// base_url: "http://127.0.0.1:<port>". A request that cannot be sent is answered 502 with the
// error's text.
httputil::Handler ForwardTo(std::string base_url);

}  // namespace vexmor::test::apiforward
