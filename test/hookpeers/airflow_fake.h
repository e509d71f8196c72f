#pragma once
// A loopback Airflow server of our own, answering the two requests of the stable REST API (v1)
// that the Airflow hook makes: triggering a DAG run and reading a run's state. It checks basic
// authentication and the request's form as Airflow would, and answers with the run states a test
// scripts.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "test/httptest/recording_server.h"

namespace vexmor::test::hookpeers {

class AirflowFake {
 public:
  // Serves the API under path_prefix ("" or "/airflow"), for one user and DAG.
  AirflowFake(std::string username, std::string password, std::string dag_id, std::string path_prefix = "");

  // "http://127.0.0.1:<port>" followed by the path prefix.
  std::string URL() const;
  // The states the next status reads answer, in order; once used up, the last one repeats
  // ("running" when none was given). "status:N" answers a problem record with status N instead,
  // "body:TEXT" a 200 answer whose body is TEXT.
  void ScriptStates(std::vector<std::string> states);
  // The status of every trigger answer from now on (Airflow itself answers 200).
  void TriggerStatus(int status);
  // Every request received, as it arrived.
  std::vector<httptest::RecordedRequest> Requests() const { return server_.Requests(); }
  // The "conf" of each accepted trigger, as JSON text, by DAG run id.
  std::map<std::string, std::string> Triggered() const;

 private:
  httptest::CannedResponse Handle(const httptest::RecordedRequest& req);
  httptest::CannedResponse Trigger(const httptest::RecordedRequest& req);
  httptest::CannedResponse Status(const std::string& run_id);

  const std::string username_;
  const std::string password_;
  const std::string dag_id_;
  const std::string prefix_;
  mutable std::mutex mu_;
  std::deque<std::string> states_;
  std::string last_state_ = "running";
  int trigger_status_ = 200;
  std::map<std::string, std::string> runs_;  // dag run id -> conf
  httptest::RecordingServer server_;
};

}  // namespace vexmor::test::hookpeers
