/*
 * Layers whole-answer buffering over a client whose idle limit of -1 rules out connection reuse.
 */
#include "test/httptest/client.h"

#include "platform/httpclient/client.h"

namespace vexmor::test::httptest {

std::shared_ptr<httpclient::Doer> OneShotClient() {
  return httpclient::NewBufferingDoer(httpclient::NewClient({.max_idle_conns_per_host = -1}));
}

}  // namespace vexmor::test::httptest
