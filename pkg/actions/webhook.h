#pragma once
// The webhook hook: POSTs the event's description to a URL, with configured query parameters and
// headers whose values may come from environment templates, and passes on a 2xx answer.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actions/hook.h"
#include "pkg/actions/secure_string.h"
#include "platform/text/text.h"

namespace vexmor::actions {

using QueryParams = std::map<std::string, std::vector<SecureString>>;
using HookHeaders = std::map<std::string, SecureString>;

class Webhook final : public Hook {
 public:
  HookBase base;
  std::string url;  // as configured, templates not resolved
  text::Duration timeout = std::chrono::seconds(60);
  std::optional<QueryParams> query_params;  // absent without "query_params"
  HookHeaders headers;

  // Writes "Request:", "Query Params:", "Headers:" and "Request Body:" sections with secret values
  // as "*******", then the exchange. A status outside 200..299 fails with
  // "webhook request failed (status code: N)".
  Error Run(const Context& ctx, const graveler::HookRecord& record, std::string& out) override;
};

Result<std::unique_ptr<Hook>> NewWebhook(const ActionHook& hook, const Action& action, const Config& config,
                                         std::shared_ptr<const Endpoint> endpoint, std::string_view server_address,
                                         std::shared_ptr<stats::Collector> collector);

// "query_params": a map whose values are texts or lists of texts, each resolved through getter.
Result<std::optional<QueryParams>> ExtractQueryParams(const Properties& properties, const EnvGetter& getter);
// "headers": a map of texts, each resolved through getter; empty without "headers".
Result<HookHeaders> ExtractHeaders(const Properties& properties, const EnvGetter& getter);

}  // namespace vexmor::actions
