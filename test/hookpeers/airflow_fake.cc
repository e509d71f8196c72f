/*
 * Plays an Airflow server whose answers a test scripts. Handle checks the credentials first, then
 * routes by method and path to Trigger, which records a run, or to Status, which answers only for
 * recorded runs. The scripted states, the trigger status and the runs are shared between the
 * test's thread and the server's handler under mu_. Handle reads only constant fields and takes no
 * lock, since Trigger and Status each lock the non-recursive mutex themselves.
 */
#include "test/hookpeers/airflow_fake.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/httpclient/url.h"
#include "platform/text/text.h"

namespace vexmor::test::hookpeers {
namespace {

httptest::CannedResponse JSON(int status, const nlohmann::json& body) {
  return {status, "", {{"Content-Type", "application/json"}}, body.dump()};
}

// Airflow's problem record.
httptest::CannedResponse Problem(int status, std::string_view title) {
  return JSON(status, {{"status", status}, {"title", title}, {"type", "about:blank"}});
}

}  // namespace

AirflowFake::AirflowFake(std::string username, std::string password, std::string dag_id, std::string path_prefix)
    : username_(std::move(username)),
      password_(std::move(password)),
      dag_id_(std::move(dag_id)),
      prefix_(std::move(path_prefix)) {
  // The handler keeps a pointer to this object; server_ is the last member, so it is destroyed
  // before the state the handler uses.
  server_.SetHandler([this](const httptest::RecordedRequest& req) { return Handle(req); });
}

std::string AirflowFake::URL() const { return server_.URL() + prefix_; }

void AirflowFake::ScriptStates(std::vector<std::string> states) {
  std::lock_guard lock(mu_);
  // Replaces what is left of the earlier script but leaves last_state_ alone, so an empty list
  // makes reads repeat the state answered last.
  states_.assign(states.begin(), states.end());
}

void AirflowFake::TriggerStatus(int status) {
  std::lock_guard lock(mu_);
  trigger_status_ = status;
}

std::map<std::string, std::string> AirflowFake::Triggered() const {
  std::lock_guard lock(mu_);
  return runs_;
}

httptest::CannedResponse AirflowFake::Handle(const httptest::RecordedRequest& req) {
  const std::string want_auth = "Basic " + text::Base64Encode(username_ + ":" + password_);
  if (req.Header("Authorization") != want_auth) return Problem(401, "Unauthorized");
  const std::string runs = fmt::format("{}/api/v1/dags/{}/dagRuns", prefix_, dag_id_);
  if (req.method == "POST" && req.target == runs) return Trigger(req);
  if (req.method == "GET" && req.target.starts_with(runs + "/")) {
    const std::string segment = req.target.substr(runs.size() + 1);
    auto run_id = httpclient::Unescape(segment);
    // The slash test looks at the still escaped text: "a%2Fb" is the one id "a/b", while "a/b"
    // names something below a run and gets 404.
    if (run_id && segment.find('/') == std::string::npos) return Status(*run_id);
  }
  return Problem(404, "Not Found");
}

httptest::CannedResponse AirflowFake::Trigger(const httptest::RecordedRequest& req) {
  if (req.Header("Content-Type") != "application/json") return Problem(415, "Unsupported Media Type");
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("dag_run_id") || !body["dag_run_id"].is_string() ||
      !body.contains("conf") || !body["conf"].is_object()) {
    return Problem(400, "Bad Request");
  }
  const std::string run_id = body["dag_run_id"];
  std::lock_guard lock(mu_);
  // A known id conflicts even while a failing status is scripted. A scripted refusal records
  // nothing, so the same id can be triggered again once the status is back to 200.
  if (runs_.contains(run_id)) return Problem(409, "Conflict");
  if (trigger_status_ != 200) return Problem(trigger_status_, "Scripted");
  runs_[run_id] = body["conf"].dump();
  return JSON(200, {{"dag_id", dag_id_},
                    {"dag_run_id", run_id},
                    {"state", "queued"},
                    {"logical_date", "2026-12-17T10:00:00+00:00"},
                    {"start_date", nullptr},
                    {"end_date", nullptr},
                    {"conf", body["conf"]}});
}

httptest::CannedResponse AirflowFake::Status(const std::string& run_id) {
  std::lock_guard lock(mu_);
  if (!runs_.contains(run_id)) return Problem(404, "DAGRun not found");
  // One queue serves all runs, so a read of one run uses up a state another might have got; a read
  // of an unknown run uses none.
  if (!states_.empty()) {
    last_state_ = states_.front();
    states_.pop_front();
  }
  // "status:503" gives 503: the prefix is 7 characters and digits must follow, or stoi throws. As
  // the last entry of a script it repeats like any state.
  if (last_state_.starts_with("status:")) return Problem(std::stoi(last_state_.substr(7)), "Scripted");
  if (last_state_.starts_with("body:")) return {200, "OK", {{"Content-Type", "text/html"}}, last_state_.substr(5)};
  return JSON(200, {{"dag_id", dag_id_},
                    {"dag_run_id", run_id},
                    {"state", last_state_},
                    {"logical_date", "2026-12-17T10:00:00+00:00"},
                    {"execution_date", "2026-12-17T10:00:00+00:00"},
                    {"start_date", "2026-12-17T10:00:01.5+00:00"},
                    {"end_date", nullptr},
                    {"external_trigger", true}});
}

}  // namespace vexmor::test::hookpeers
