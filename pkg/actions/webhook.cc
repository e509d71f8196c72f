/*
 * Builds a webhook hook from an action file's properties and runs it as one HTTP POST. NewWebhook
 * resolves the templates of query parameters and headers once, so a missing variable fails the
 * build and not the run. Run assembles the request and its readable record side by side: real
 * values go into the request, masked ones into the output. The exchange then gets the list of
 * secret values too, and the answer's status decides the result.
 */
#include "pkg/actions/webhook.h"

#include <fmt/format.h>

#include "pkg/actions/event_info.h"
#include "pkg/actions/http_exchange.h"
#include "pkg/logging/logging.h"
#include "platform/httpclient/url.h"

namespace vexmor::actions {
namespace {

using Form = std::map<std::string, std::vector<std::string>>;

// A query as Go's url.ParseQuery keeps it: pairs that do not decode (or hold a ";") are dropped.
Form ParseQuery(std::string_view query) {
  Form form;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without a "&" the position is npos and substr takes the whole rest, after which the query
    // becomes empty and the loop ends.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first "=": "a=1=2" gives the value "1=2", and a bare "a" gives an empty value.
    const size_t eq = pair.find('=');
    auto key = httpclient::Unescape(pair.substr(0, eq), true);
    auto value = httpclient::Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (key && value) form[*key].push_back(std::move(*value));
  }
  return form;
}

// Names in sorted order, each value in its order: the standard form encoding.
std::string EncodeQuery(const Form& form) {
  std::string out;
  // The map supplies the name order, so "z=1&a=2" parsed and encoded again becomes "a=2&z=1".
  for (const auto& [name, values] : form) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += httpclient::QueryEscape(name) + "=" + httpclient::QueryEscape(value);
    }
  }
  return out;
}

// Collects the real values behind the masks for the exchange, whose output can hold them again
// when a server echoes the request.
Secrets SecretValues(const HookHeaders& headers, const std::optional<QueryParams>& query_params) {
  Secrets secrets;
  for (const auto& [name, value] : headers) {
    if (value.secret()) secrets.push_back(value.val());
  }
  if (query_params) {
    for (const auto& [name, values] : *query_params) {
      for (const auto& value : values) {
        if (value.secret()) secrets.push_back(value.val());
      }
    }
  }
  return secrets;
}

}  // namespace

Result<std::optional<QueryParams>> ExtractQueryParams(const Properties& properties, const EnvGetter& getter) {
  auto it = properties.find("query_params");
  // Absent and present but empty stay distinct: no "query_params" gives nullopt, an empty map
  // gives an empty QueryParams.
  if (it == properties.end()) return std::optional<QueryParams>();
  const auto* params = it->second.get_if<Properties>();
  if (params == nullptr) return Fail(errors::Wrap(ErrWebhookWrongFormat, "unsupported query params"));
  QueryParams result;
  // A name enters result only together with a resolved value, so an empty list leaves no entry for
  // its name.
  auto resolve = [&](const std::string& name, const std::string& text) -> Error {
    auto value = NewSecureString(text, getter);
    if (!value) return errors::Wrap(value.error(), "reading query param");
    result[name].push_back(std::move(*value));
    return {};
  };
  for (const auto& [name, value] : *params) {
    // Repeated values come from a list: {"b": ["x", "w"]} becomes two values of b in that order. A
    // number or boolean is refused, not converted to text.
    if (const auto* list = value.get_if<lua::util::List>()) {
      for (const auto& item : *list) {
        const auto* text = item.get_if<std::string>();
        if (text == nullptr) {
          return Fail(errors::Wrap(ErrWebhookWrongFormat, "query params array should contains only strings"));
        }
        if (Error err = resolve(name, *text)) return Fail(err);
      }
    } else if (const auto* text = value.get_if<std::string>()) {
      if (Error err = resolve(name, *text)) return Fail(err);
    } else {
      return Fail(errors::Wrap(ErrWebhookWrongFormat, "query params single value should be of type string"));
    }
  }
  return std::optional<QueryParams>(std::move(result));
}

Result<HookHeaders> ExtractHeaders(const Properties& properties, const EnvGetter& getter) {
  HookHeaders result;
  auto it = properties.find("headers");
  if (it == properties.end()) return result;
  const auto* headers = it->second.get_if<Properties>();
  if (headers == nullptr) return Fail(errors::Wrap(ErrWebhookWrongFormat, "unsupported headers"));
  for (const auto& [name, value] : *headers) {
    const auto* text = value.get_if<std::string>();
    if (text == nullptr) return Fail(errors::Wrap(ErrWebhookWrongFormat, "headers array should contains only strings"));
    auto resolved = NewSecureString(*text, getter);
    if (!resolved) return Fail(errors::Wrap(resolved.error(), "reading header"));
    // SecureString has no default constructor, so operator[] would not compile here.
    result.insert_or_assign(name, std::move(*resolved));
  }
  return result;
}

Result<std::unique_ptr<Hook>> NewWebhook(const ActionHook& hook, const Action& action, const Config& config,
                                         std::shared_ptr<const Endpoint> endpoint, std::string_view /*server_address*/,
                                         std::shared_ptr<stats::Collector> /*collector*/) {
  // Stands in for absent properties, so such a hook fails with "missing url" and the empty
  // optional is not dereferenced. Being static, it can be bound by reference.
  static const Properties kNone;
  const Properties& properties = hook.properties ? *hook.properties : kNone;
  auto webhook = std::make_unique<Webhook>();
  auto url = properties.find("url");
  if (url == properties.end()) return Fail(errors::Wrap(ErrWebhookWrongFormat, "missing url"));
  const auto* url_text = url->second.get_if<std::string>();
  if (url_text == nullptr) return Fail(errors::Wrap(ErrWebhookWrongFormat, "webhook url must be string"));
  webhook->url = *url_text;

  // Query parameters and headers share one getter, so the same access rules hold for both.
  const EnvironmentVariableGetter getter(config.env.enabled, config.env.prefix);
  auto query_params = ExtractQueryParams(properties, getter);
  if (!query_params) return Fail(errors::Wrap(query_params.error(), "extracting query params"));
  webhook->query_params = std::move(*query_params);
  auto headers = ExtractHeaders(properties, getter);
  if (!headers) return Fail(errors::Wrap(headers.error(), "extracting headers"));
  webhook->headers = std::move(*headers);

  auto timeout = properties.find("timeout");
  if (timeout != properties.end()) {
    const auto* text = timeout->second.get_if<std::string>();
    // A timeout that is empty or not a text leaves the 60 second default in place; only a text
    // that does not parse fails the build.
    if (text != nullptr && !text->empty()) {
      // The text before "::" still names the namespace: lookup in that position ignores the local
      // variable.
      auto parsed = text::ParseDuration(*text);
      if (!parsed) return Fail(errors::Wrap(parsed.error(), "webhook request duration"));
      webhook->timeout = *parsed;
    }
  }
  webhook->base = {hook.id, action.name, config, std::move(endpoint)};
  return std::unique_ptr<Hook>(std::move(webhook));
}

Error Webhook::Run(const Context& ctx, const graveler::HookRecord& record, std::string& out) {
  logging::FromContext(ctx)
      .WithField("hook_type", "webhook")
      .WithField("event_type", record.EventType.String())
      .Debug("hook action executing");
  // Done before the first write to out, so an event that cannot be described leaves the output
  // untouched.
  auto body = MarshalEventInformation(base.action_name, base.id, record);
  if (!body) return body.error();
  // Written before the URL is parsed, so the output shows the configured URL even when parsing
  // fails.
  out += fmt::format("Request:\nPOST {}\n", url);
  auto target = httpclient::ParseURL(url);
  if (!target) return target.error();
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(*target);
  // The body is needed again for the output below, so it is not moved away.
  req.body = httpclient::BytesBody(*body);

  // The run's own copy: a configured "Content-Type" gives way, "content-type" is sent beside it.
  HookHeaders run_headers = headers;
  run_headers.insert_or_assign("Content-Type", SecureString("application/json", false));

  out += "Query Params:\n";
  // Starts from the URL's own parameters, and configured values are appended: "?b=1" with b set to
  // "x" sends b=1&b=x. The output section lists the configured ones alone, since the others show
  // in the URL line.
  Form query = ParseQuery(req.url.raw_query);
  if (query_params) {
    for (const auto& [name, values] : *query_params) {
      for (const auto& value : values) {
        query[name].push_back(value.val());
        out += fmt::format("{}: {}\n", name, value.String());
      }
    }
  }
  out += "Headers:\n";
  for (const auto& [name, value] : run_headers) {
    // Add keeps earlier values, so two spellings that share a canonical name are both sent. The
    // output keeps the spelling as configured.
    req.header.Add(httpclient::CanonicalHeaderKey(name), value.val());
    out += fmt::format("{}: {}\n", name, value.String());
  }
  // Has to follow the loop over query_params and precede the move of req. The whole query is
  // rewritten, so the URL's parameters may change their order.
  req.url.raw_query = EncodeQuery(query);
  out += fmt::format("Request Body:\n{}\n\n", *body);

  // Passes the hook's own headers, not run_headers: the one entry that differs is the fixed
  // content type, which is not secret.
  auto answer = DoHTTPRequestResponseWithLog(ctx, std::move(req), out, timeout, SecretValues(headers, query_params));
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    // Puts the status into the text and keeps ErrWebhookRequestFailed as cause, so callers can
    // still match it with errors::Is.
    return errors::WithCauses(fmt::format("{} (status code: {})", ErrWebhookRequestFailed.Message(), answer->status),
                              {ErrWebhookRequestFailed});
  }
  return {};
}

}  // namespace vexmor::actions
