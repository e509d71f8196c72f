#pragma once
// A loopback receiver of webhook calls: it accepts only POSTs of JSON, records each, and answers
// with the status a test sets; in echo mode its answer body repeats the request's header fields
// and body, as public request-inspection services do.

#include <mutex>
#include <string>
#include <vector>

#include "test/httptest/recording_server.h"

namespace vexmor::test::hookpeers {

class WebhookReceiver {
 public:
  WebhookReceiver();

  std::string URL() const { return server_.URL(); }
  void Answer(int status, std::string body = "");
  void Echo(bool on);
  std::vector<httptest::RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  httptest::CannedResponse Handle(const httptest::RecordedRequest& req);

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  bool echo_ = false;
  httptest::RecordingServer server_;
};

}  // namespace vexmor::test::hookpeers
