/*
 * Starts a DAG run over Airflow's REST API when a hook runs, and can wait for that run to end.
 * NewAirflowHook turns the hook's properties into an Airflow object and fails when a required one
 * is missing. Run posts a request whose configuration carries the event; with wait_for_dag set,
 * WaitForDAGComplete then polls the same run by its id until it succeeds, fails or the timeout
 * passes. Requests are logged to out along the way, with the password and its encoded form masked.
 */
#include "pkg/actions/airflow.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/event_info.h"
#include "pkg/actions/http_exchange.h"
#include "pkg/logging/logging.h"
#include "platform/fspath/fspath.h"
#include "platform/gojson/document.h"
#include "platform/httpclient/url.h"

namespace vexmor::actions {
namespace {

constexpr std::string_view kEventKey = "vexmor_event";

void WriteValue(gojson::Writer& w, const lua::util::Value& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, lua::util::List>) {
          w.BeginArray();
          for (const auto& item : v) WriteValue(w, item);
          w.EndArray();
        } else {
          // The last branch takes the remaining alternative, a map. A new alternative in Value
          // would land here too, so it needs its own branch unless it iterates as key and value
          // pairs.
          w.BeginObject();
          for (const auto& [key, item] : v) WriteValue(w.Key(key), item);
          w.EndObject();
        }
      },
      value.v);
}

// {"dag_run_id": ..., "conf": {...}}: the configuration's keys sorted, the event as it was encoded.
std::string DagRunRequest(std::string_view dag_run_id, const Properties& conf, std::string_view event) {
  gojson::Writer w;
  w.BeginObject().Key("dag_run_id").String(dag_run_id).Key("conf").BeginObject();
  bool event_written = false;
  // Merges the event into the sorted keys in one pass: with conf keys a and z the output is a,
  // vexmor_event, z. The flag keeps the event from being written twice.
  auto write_event = [&] {
    // Raw inserts the event without encoding it again, so it must already be valid JSON.
    w.Key(kEventKey).Raw(event);
    event_written = true;
  };
  for (const auto& [key, value] : conf) {
    // Must come before the skip below: when conf holds the event's own key, the event is written
    // and the configured value is passed over.
    if (!event_written && key >= kEventKey) write_event();
    if (key == kEventKey) continue;
    WriteValue(w.Key(key), value);
  }
  if (!event_written) write_event();
  w.EndObject().EndObject();
  return w.Take();
}

// The URL's path, unescaped, joined with more path text and cleaned; escaped again.
Result<httpclient::URL> WithAPIPath(std::string_view base, std::string_view api_path) {
  auto url = httpclient::ParseURL(base);
  if (!url) return Fail(url.error());
  // Unescaped first because the joined path is escaped as a whole; a %20 left as it is would
  // become %2520.
  auto path = httpclient::Unescape(url->escaped_path);
  if (!path) return Fail(path.error());
  // A base path of /airflow/ gives /airflow/api/v1/dags, without a doubled slash.
  url->escaped_path = httpclient::PathEscape(fspath::JoinPath({*path, api_path}));
  return url;
}

// The shared error is printed and also kept as a cause, so callers can match it whatever the
// status.
Error StatusError(int status) {
  return errors::WithCauses(fmt::format("status code ({}): {}", status, ErrAirflowHookRequestFailed.Message()),
                            {ErrAirflowHookRequestFailed});
}

// The fields read of a DAG run record; a field of the wrong type fails the decoding, as it would
// fail to fill a typed record. Other keys are ignored.
Result<std::string> DecodeDagRunState(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(errors::New("airflow DAG status: answer is not a JSON object"));
  for (const char* key :
       {"dag_run_id", "dag_id", "state", "logical_date", "execution_date", "start_date", "end_date"}) {
    const auto* field = gojson::Present(doc, key);
    if (field == nullptr) continue;
    if (!field->is_string()) return Fail(errors::Errorf("airflow DAG status: {} is not a string", key));
    if (std::string_view(key).ends_with("_date") && !text::ParseRFC3339(field->get_ref<const std::string&>())) {
      return Fail(errors::Errorf("airflow DAG status: {} is not an RFC 3339 time", key));
    }
  }
  // The loop has already shown that a present state is a string. Without one the answer is "",
  // which the wait loop takes as not yet finished.
  const auto* state = gojson::Present(doc, "state");
  return state != nullptr ? state->get<std::string>() : std::string();
}

}  // namespace

Result<std::unique_ptr<Hook>> NewAirflowHook(const ActionHook& hook, const Action& action, const Config& config,
                                             std::shared_ptr<const Endpoint> endpoint,
                                             std::string_view /*server_address*/,
                                             std::shared_ptr<stats::Collector> /*collector*/) {
  static const Properties kNone;
  const Properties& properties = hook.properties ? *hook.properties : kNone;
  auto airflow = std::make_unique<Airflow>();
  airflow->base = {hook.id, action.name, config, std::move(endpoint)};
  struct Required {
    const char* key;
    const char* what;
    std::string* into;
  };
  std::string password;
  // Read in this order, so the first missing property decides the error. Each into points at where
  // the value goes, and what words the message.
  const Required required[] = {{"url", "url", &airflow->url},
                               {"dag_id", "DAG ID", &airflow->dag_id},
                               {"username", "username", &airflow->username},
                               {"password", "password", &password}};
  for (const auto& r : required) {
    auto value = GetRequiredProperty(properties, r.key);
    if (!value) return Fail(errors::Wrapf(value.error(), "airflow hook {} property", r.what));
    *r.into = std::move(*value);
  }
  auto secure = NewSecureString(password, EnvironmentVariableGetter(config.env.enabled, config.env.prefix));
  if (!secure) return Fail(errors::Wrap(secure.error(), "airflow hook password property"));
  airflow->password = std::move(*secure);

  if (auto it = properties.find("timeout"); it != properties.end()) {
    // Only a string is parsed; otherwise the timeout keeps the value the object was made with.
    if (const auto* text = it->second.get_if<std::string>()) {
      auto parsed = text::ParseDuration(*text);
      if (!parsed) return Fail(errors::Wrap(parsed.error(), "airflow hook timeout property"));
      airflow->timeout = *parsed;
    }
  }
  if (auto it = properties.find("wait_for_dag"); it != properties.end()) {
    if (const auto* wait = it->second.get_if<bool>()) airflow->wait_for_dag = *wait;
  }
  if (auto it = properties.find("dag_conf"); it != properties.end()) {
    const auto* conf = it->second.get_if<Properties>();
    // Unlike the two options above, a value of the wrong type is an error here.
    if (conf == nullptr) return Fail(errors::Wrap(ErrWrongValueType, "airflow hook conf is not of type Properties"));
    airflow->dag_conf = *conf;
  }
  return std::unique_ptr<Hook>(std::move(airflow));
}

namespace {

// Basic authentication with the resolved password; every form of it is masked in the output.
struct Credentials {
  std::string authorization;
  Secrets secrets;
};

Credentials BasicAuth(const std::string& username, const SecureString& password) {
  // For u and p this encodes u:p as dTpw. The token can be decoded back to the password, so both
  // are listed for masking.
  const std::string token = text::Base64Encode(username + ":" + password.val());
  return {"Basic " + token, {password.val(), token}};
}

}  // namespace

Error Airflow::Run(const Context& ctx, const graveler::HookRecord& record, std::string& out) {
  logging::FromContext(ctx)
      .WithField("hook_type", "airflow")
      .WithField("event_type", record.EventType.String())
      .Debug("hook action executing");
  auto event = MarshalEventInformation(base.action_name, base.id, record);
  if (!event) return event.error();
  // Used twice: sent in the body as the id of the new run, and later put in the status URL, which
  // is how the wait finds this run.
  const std::string dag_run_id = fmt::format("vexmor_hook_{}_{}", base.id, record.RunID);
  const std::string body = DagRunRequest(dag_run_id, dag_conf, *event);
  auto trigger = BuildDagRunURL();
  if (!trigger) return errors::Wrap(trigger.error(), "building dag run path");
  out += fmt::format("Request:\nPOST {}\n", *trigger);
  auto url = httpclient::ParseURL(*trigger);
  if (!url) return errors::Wrap(url.error(), "request serialization error");
  const Credentials auth = BasicAuth(username, password);
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.body = httpclient::BytesBody(body);
  req.header.Set("Authorization", auth.authorization);
  out += fmt::format("Username: {}, Password: {}\n", username, kMaskedSecret);
  req.header.Set("Content-Type", "application/json");
  // The configuration may repeat the password, so the body is masked as well.
  out += fmt::format("Body: {}\n\n", MaskSecrets(body, auth.secrets));

  // This limit covers one request; the timeout property applies only to the wait for the DAG.
  auto answer = DoHTTPRequestResponseWithLog(ctx, std::move(req), out, kAirflowRequestTimeout, auth.secrets);
  if (!answer) return errors::Wrap(answer.error(), "failed executing airflow request");
  if (answer->status != 200) return StatusError(answer->status);
  if (!wait_for_dag) return {};
  return WaitForDAGComplete(ctx, dag_run_id, out);
}

Result<std::string> Airflow::BuildDagRunURL() const {
  auto u = WithAPIPath(url, fmt::format("/api/v1/dags/{}/dagRuns", dag_id));
  if (!u) return Fail(u.error());
  return u->String();
}

Error Airflow::WaitForDAGComplete(const Context& ctx, std::string_view dag_run_id, std::string& out) const {
  out += "\nWaiting for DAG to complete...\n";
  auto u = WithAPIPath(url, "/api/v1/dags");
  if (!u) return errors::Wrap(u.error(), "failed parse airflow URL for DAG status");
  // Added after WithAPIPath, which would escape the % signs a second time. Escaping each id as a
  // segment keeps a slash in it from splitting the path.
  u->escaped_path +=
      fmt::format("/{}/dagRuns/{}", httpclient::PathSegmentEscape(dag_id), httpclient::PathSegmentEscape(dag_run_id));
  const std::string status_url = u->String();

  // One deadline for the whole wait, requests included; each way out of the loop cancels it.
  auto [wait_ctx, cancel] = context::WithTimeout(ctx, timeout);
  // Poll times advance by a fixed step from the start, so time spent in a request is not added to
  // the interval. The first poll comes one interval after the trigger, not at once.
  for (auto next = clock->Now() + kAirflowPollInterval;; next += kAirflowPollInterval) {
    if (!clock->SleepUntil(wait_ctx, next)) {
      cancel();
      return wait_ctx.Err();
    }
    auto state = GetAirflowDAGStatus(wait_ctx, status_url, out);
    // A failed status request ends the wait with its error and is not retried. States other than
    // these two go round again.
    if (!state || *state == "failed" || *state == "success") {
      cancel();
      if (!state) return state.error();
      return *state == "failed" ? ErrAirflowHookDAGFailed : Error();
    }
  }
}

Result<std::string> Airflow::GetAirflowDAGStatus(const Context& ctx, std::string_view status_url,
                                                 std::string& out) const {
  out += fmt::format("Request:\nGET {}\n", status_url);
  auto url = httpclient::ParseURL(status_url);
  if (!url) return Fail(errors::Wrap(url.error(), "failed airflow new request for DAG status"));
  const Credentials auth = BasicAuth(username, password);
  httpclient::Request req;
  req.method = "GET";
  req.url = std::move(*url);
  req.header.Set("Authorization", auth.authorization);
  req.header.Set("Content-Type", "application/json");
  auto answer = DoHTTPRequestResponseWithLog(ctx, std::move(req), out, kAirflowRequestTimeout, auth.secrets);
  if (!answer) return Fail(answer.error());
  if (answer->body_error) return Fail(answer->body_error);
  // Decoded before the status is looked at, so an error page that is no JSON object gives a
  // decoding error; the status error appears only when the body decodes.
  auto state = DecodeDagRunState(answer->body);
  if (!state) return Fail(state.error());
  if (answer->status != 200) return Fail(StatusError(answer->status));
  out += fmt::format("\nDAG completed with state: {}\n", *state);
  return state;
}

}  // namespace vexmor::actions
