#pragma once
// The fixture of the client's operation tables: a client of a loopback server below "/api/v1",
// whose own editor marks each request, and the table checks of test/httptest bound to it.

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/apigen/apigen.h"
#include "test/httptest/operation_tables.h"
#include "test/httptest/recording_server.h"

namespace vexmor::api::apigen::optables {

using test::httptest::Outcome;
using test::httptest::SetFields;
using Golden = test::httptest::GoldenRequest<ClientWithResponses>;
using Declared = test::httptest::DeclaredAnswers<ClientWithResponses>;

class OperationTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewClientWithResponses(server.URL() + "/api/v1",
                                    {WithRequestEditorFn([](const Context&, apiruntime::Request& r) {
                                      r.header.Set("X-Client-Editor", "1");
                                      return ::vexmor::Error();
                                    })});
    ASSERT_TRUE(c) << c.error().Message();
    client = *c;
  }

  void ExpectRequests(const std::vector<Golden>& table) { test::httptest::ExpectRequests(server, *client, ctx, table); }
  void ExpectDeclaredAnswers(const std::vector<Declared>& table) {
    test::httptest::ExpectDeclaredAnswers(server, *client, ctx, table);
  }

  test::httptest::RecordingServer server;
  std::shared_ptr<ClientWithResponses> client;
  Context ctx;
};

}  // namespace vexmor::api::apigen::optables
