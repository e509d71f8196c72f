#pragma once
// The fake server as the product's in-process API handler: what a hook's in-process clients call
// instead of the server's own handler.

#include "pkg/httputil/handler.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::test::fakevexmor {

// Serves each request through fake.Serve; the fake must outlive the handler.
httputil::Handler InProcessHandler(FakeVexmor& fake);

}  // namespace vexmor::test::fakevexmor
