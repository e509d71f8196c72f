#pragma once
// A loopback stand-in for the parts of a Databricks workspace that register external tables in
// Unity Catalog, which has no local emulator: every request must carry "Authorization: Bearer
// <token>". It serves schema creation and reading, SQL statements of the one form
// "CREATE EXTERNAL TABLE <name> LOCATION '<uri>' [COMMENT '<text>']" on a known warehouse, and
// table deletion, keeping what they make and answering as the workspace does
// (SCHEMA_ALREADY_EXISTS, TABLE_ALREADY_EXISTS, CATALOG_DOES_NOT_EXIST, ...).

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test/httptest/recording_server.h"

namespace vexmor::test::hookpeers {

class UnityFake {
 public:
  struct Table {
    std::string location;
    std::string comment;
  };

  UnityFake(std::string token, std::string warehouse_id, std::set<std::string> catalogs);

  std::string URL() const { return server_.URL(); }
  std::vector<httptest::RecordedRequest> Requests() const { return server_.Requests(); }

  // "METHOD target" per request that passed the token check, in arrival order.
  std::vector<std::string> Calls() const;
  int Refused() const;
  std::set<std::string> Schemas() const;        // "catalog.schema"
  std::map<std::string, Table> Tables() const;  // by "catalog.schema.table"

 private:
  httptest::CannedResponse Handle(const httptest::RecordedRequest& req);
  httptest::CannedResponse Statement(const std::string& body);

  const std::string token_;
  const std::string warehouse_id_;
  const std::set<std::string> catalogs_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int refused_ = 0;
  int statements_ = 0;
  std::set<std::string> schemas_;
  std::map<std::string, Table> tables_;
  httptest::RecordingServer server_;
};

}  // namespace vexmor::test::hookpeers
