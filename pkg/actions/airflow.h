#pragma once
// The Airflow hook: triggers a DAG run through Airflow's stable REST API (v1) with the event's
// description in the run configuration, and optionally waits for the run to end.

#include <memory>
#include <string>

#include "pkg/actions/hook.h"
#include "pkg/actions/secure_string.h"
#include "platform/clock/clock.h"
#include "platform/text/text.h"

namespace vexmor::actions {

// How often the state of a DAG run is asked while waiting for it.
inline constexpr std::chrono::seconds kAirflowPollInterval{5};
// The limit of each request to Airflow.
inline constexpr std::chrono::seconds kAirflowRequestTimeout{5};

class Airflow final : public Hook {
 public:
  HookBase base;
  std::string url;  // the server's base URL; its path stays in front of the API paths
  std::string dag_id;
  std::string username;
  SecureString password{"", false};
  // Sent with every trigger, beside the event under "vexmor_event" (which replaces an entry of
  // that name).
  Properties dag_conf;
  text::Duration timeout = std::chrono::seconds(60);  // of the wait for the run's end
  bool wait_for_dag = false;
  // Paces the status polls; tests drive it by hand.
  std::shared_ptr<clock::Clock> clock = clock::Real();

  // POSTs the trigger; status 200 passes (or starts the wait), any other fails with
  // "status code (N): airflow hook request failed". The password appears in out as "*******".
  Error Run(const Context& ctx, const graveler::HookRecord& record, std::string& out) override;

  // The trigger URL: the base path joined with "/api/v1/dags/<dag id>/dagRuns", cleaned.
  Result<std::string> BuildDagRunURL() const;
  // Polls the run's state every kAirflowPollInterval (the first poll one interval after the
  // trigger) until "success" (passes), "failed" (ErrAirflowHookDAGFailed), a failed poll (its
  // error) or the end of timeout or ctx (the context's error).
  Error WaitForDAGComplete(const Context& ctx, std::string_view dag_run_id, std::string& out) const;
  // One GET of the run's state; fails on anything but a 200 answer holding a decodable record.
  Result<std::string> GetAirflowDAGStatus(const Context& ctx, std::string_view status_url, std::string& out) const;
};

Result<std::unique_ptr<Hook>> NewAirflowHook(const ActionHook& hook, const Action& action, const Config& config,
                                             std::shared_ptr<const Endpoint> endpoint, std::string_view server_address,
                                             std::shared_ptr<stats::Collector> collector);

}  // namespace vexmor::actions
