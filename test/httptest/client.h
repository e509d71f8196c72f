#pragma once
// The HTTP client of tests that exercise a server: one connection per request, so that no pooled
// connection outlives a request and changes what the server under test sees, and each answer read
// whole before it is returned.

#include <memory>

#include "platform/httpclient/http.h"

namespace vexmor::test::httptest {

std::shared_ptr<httpclient::Doer> OneShotClient();

}  // namespace vexmor::test::httptest
