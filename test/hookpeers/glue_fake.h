#pragma once
// A loopback stand-in for the AWS Glue Data Catalog's JSON API, which has no local emulator: it
// checks every request (POST of "application/x-amz-json-1.1" to "/", an "AWSGlue.<operation>"
// target, and a Signature Version 4 checked by the independent oracle of test/httptest) and keeps
// the databases and tables that CreateDatabase and CreateTable make, answering as Glue does
// (AlreadyExistsException, EntityNotFoundException, InvalidInputException).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/httptest/recording_server.h"
#include "test/httptest/sigv4_oracle.h"

namespace vexmor::test::hookpeers {

class GlueFake {
 public:
  // The credentials and region every request must be signed with.
  GlueFake(std::string access_key, std::string secret, std::string region);

  std::string URL() const { return server_.URL(); }
  std::vector<httptest::RecordedRequest> Requests() const { return server_.Requests(); }

  // "Operation body" per request that passed the checks, in arrival order.
  std::vector<std::string> Calls() const;
  // Requests refused for their form or signature.
  int Refused() const;
  bool HasDatabase(const std::string& name) const;
  // The TableInput a table was created with; null when there is none.
  nlohmann::json Table(const std::string& database, const std::string& name) const;

 private:
  httptest::CannedResponse Handle(const httptest::RecordedRequest& req);
  httptest::CannedResponse Operation(const std::string& operation, const nlohmann::json& body);

  const httptest::SigV4Key key_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int refused_ = 0;
  std::map<std::string, nlohmann::json> databases_;
  std::map<std::string, std::map<std::string, nlohmann::json>> tables_;
  httptest::RecordingServer server_;
};

}  // namespace vexmor::test::hookpeers
