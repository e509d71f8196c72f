// Request validation against a loaded document; the schema checks are valijson's (draft 4, the
// dialect of OpenAPI 3.0 schemas).

#define VALIJSON_USE_EXCEPTIONS 1

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "platform/openapi/openapi.h"
#include "platform/openapi/schema.h"
#include "platform/text/text.h"

namespace vexmor::openapi {

// Completes the type that the headers only declare; other code holds it through shared_ptr and
// never needs valijson's headers.
class CompiledSchema {
 public:
  valijson::Schema schema;
};

// The schema is filled in place while still mutable and becomes const on return. valijson reports
// a bad schema by throwing, which is turned into a failed Result here.
Result<std::shared_ptr<const CompiledSchema>> CompileSchema(const nlohmann::json& schema) {
  auto compiled = std::make_shared<CompiledSchema>();
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
    const valijson::adapters::NlohmannJsonAdapter adapter(schema);
    parser.populateSchema(adapter, compiled->schema);
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("compile schema: {}", e.what()));
  }
  return std::shared_ptr<const CompiledSchema>(std::move(compiled));
}

std::vector<std::string> SchemaErrors(const CompiledSchema& schema, const nlohmann::json& value) {
  // Strong types means no coercion: the string "5" does not match an integer schema. This is why
  // parameters, which arrive as text, go through Convert first.
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  const valijson::adapters::NlohmannJsonAdapter adapter(value);
  std::vector<std::string> out;
  try {
    if (validator.validate(schema.schema, adapter, &results)) return out;
  } catch (const std::exception& e) {
    // An exception during the check counts as a reason, so a value whose check broke off is not
    // taken for a match.
    out.emplace_back(e.what());
    return out;
  }
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    std::string where;
    for (const auto& c : error.context) where += c;
    // A failure of the value as a whole has only the root as its context, which tells the reader
    // nothing, so the place is added just for nested values.
    out.push_back(where == "<root>" || where.empty() ? error.description : error.description + " (at " + where + ")");
  }
  return out;
}

namespace {

using nlohmann::json;

// The message is the text shown, while ErrInvalidRequest travels as a cause for errors::Is to
// find.
Error Invalid(std::string message) { return errors::WithCauses(std::move(message), {ErrInvalidRequest}); }

// A whole text as a number of type T, or nullopt.
template <typename T>
std::optional<T> ParseNumber(const std::string& raw) {
  T v{};
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // from_chars stops at the first character it can't use, so the end must be checked too: "1.5"
  // read as an integer yields 1 with the rest unread. A number out of range, such as
  // 9223372036854775808 for int64_t, fails through ec.
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

// The value of a parameter in the JSON type of its schema, or why it has none.
Result<json> Convert(const Parameter& param, const std::string& raw) {
  // A schema without a type is treated as a string, so its value is passed on unconverted.
  const std::string type = param.schema.value("type", "string");
  if (type == "integer") {
    if (auto v = ParseNumber<int64_t>(raw)) return json(*v);
    return Fail(errors::Errorf("value {} is not an integer", raw));
  }
  if (type == "number") {
    if (auto v = ParseNumber<double>(raw)) return json(*v);
    return Fail(errors::Errorf("value {} is not a number", raw));
  }
  if (type == "boolean") {
    // Just these two lower-case spellings count; "1" or "True" is refused.
    if (raw == "true") return json(true);
    if (raw == "false") return json(false);
    return Fail(errors::Errorf("value {} is not a boolean", raw));
  }
  return json(raw);
}

// The separator goes before each part once there is text: "a" and "b" give "a; b".
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// The counterpart of Unescape with plus_is_space: a space becomes "+", and a literal "+" becomes
// "%2B" so that it is not read back as a space.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15; a signed char would shift
  // to a negative index. For example "&", 0x26, becomes "%26".
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Pairs are cut out before decoding, so "%26" and "%3D" inside a name or value stay data. A
// repeated name keeps all its values.
Result<std::multimap<std::string, std::string>> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last pair would be read forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c". A pair without
    // one is a name with an empty value.
    const auto eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return Fail(Invalid("invalid query string"));
    out.emplace(std::move(*name), std::move(*value));
  }
  return out;
}

// Requires param.compiled to be set. A failed conversion and a failed schema check give messages
// of the same form.
Error ValidateParameter(const Parameter& param, const std::string& raw) {
  auto value = Convert(param, raw);
  if (!value) {
    return Invalid(
        fmt::format("parameter \"{}\" in {} has an error: {}", param.name, param.in, value.error().Message()));
  }
  if (auto reasons = SchemaErrors(*param.compiled, *value); !reasons.empty()) {
    return Invalid(fmt::format("parameter \"{}\" in {} has an error: {}", param.name, param.in, Joined(reasons)));
  }
  return {};
}

std::string MediaType(std::string_view content_type) {
  // Cut before trimming, so that the space in "Application/JSON ; charset=utf-8" goes too, leaving
  // "application/json", the lower-case form of the keys in body_content.
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && std::isspace(static_cast<unsigned char>(content_type.front())))
    content_type.remove_prefix(1);
  while (!content_type.empty() && std::isspace(static_cast<unsigned char>(content_type.back())))
    content_type.remove_suffix(1);
  return text::ToLowerASCII(content_type);
}

}  // namespace

Error ValidateRequestBody(const Operation& op, const RequestInput& input) {
  if (!op.HasBody()) return {};
  if (input.body.empty()) {
    // An optional body that is absent passes without a look at Content-Type.
    return op.body_required ? Invalid("request body has an error: value is required but missing") : Error{};
  }
  // A missing header, or no header function, is looked up as an empty media type.
  const std::string media_type = MediaType(input.header ? input.header("Content-Type").value_or("") : "");
  const auto content = op.body_content.find(media_type);
  if (content == op.body_content.end()) {
    return Invalid(
        fmt::format("request body has an error: header Content-Type has unexpected value \"{}\"", media_type));
  }
  // A media type declared without a schema accepts whatever body comes, unparsed.
  if (content->second == nullptr) return {};
  json body;
  // A body nested deeper than any schema of ours is refused as soon as the parse gets there: a MiB
  // of "[" would otherwise grow into tens of MiB of tree.
  struct TooDeep {};
  try {
    body = json::parse(input.body, [](int depth, json::parse_event_t event, json&) {
      // The outermost array or object is reported at depth 0, so 64 levels have depths 0 to 63 and
      // the 65th throws. Returning false would merely drop that value while the parser read on.
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= kMaxBodyDepth) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const json::exception& e) {
    return Invalid(fmt::format("request body has an error: failed to decode request body: {}", e.what()));
  } catch (const TooDeep&) {
    return Invalid(fmt::format("request body has an error: failed to decode request body: nested deeper than {} levels",
                               kMaxBodyDepth));
  }
  if (auto reasons = SchemaErrors(*content->second, body); !reasons.empty()) {
    return Invalid("request body has an error: doesn't match schema: " + Joined(reasons));
  }
  return {};
}

// Goes from the query through the parameters and the body to security, and the first failure ends
// it. The authenticate function is therefore called only for a request that is otherwise valid.
Result<std::string> ValidateRequest(const Route& route, const RequestInput& input, const ValidationOptions& options) {
  const Operation& op = *route.operation;
  auto query = ParseQuery(input.raw_query);
  if (!query) return Fail(query.error());
  // Starts from the raw text, so what the client sent keeps its own escaping and order.
  std::string out_query = input.raw_query;
  for (const auto& param : op.parameters) {
    std::optional<std::string> raw;
    if (param.in == "path") {
      if (const auto it = route.path_params.find(param.name); it != route.path_params.end()) raw = it->second;
    } else if (param.in == "query") {
      if (const auto it = query->find(param.name); it != query->end()) raw = it->second;
    } else if (param.in == "header") {
      if (input.header) raw = input.header(param.name);
    } else if (input.cookie) {
      raw = input.cookie(param.name);
    }
    if (!raw) {
      // Required comes before the default: a required parameter that is absent fails even if its
      // schema has one.
      if (param.required) return Fail(Invalid(fmt::format("parameter \"{}\" in {} is required", param.name, param.in)));
      if (param.in == "query" && param.default_value) {
        const json& d = *param.default_value;
        // dump() would put quotes around a string default; other types need it to become text, as
        // 100 becomes "100".
        const std::string text = d.is_string() ? d.get<std::string>() : d.dump();
        out_query += (out_query.empty() ? "" : "&") + QueryEscape(param.name) + "=" + QueryEscape(text);
      }
      continue;
    }
    if (Error err = ValidateParameter(param, *raw)) return Fail(err);
  }
  if (!options.exclude_body) {
    if (Error err = ValidateRequestBody(op, input)) return Fail(err);
  }
  // An operation's empty list switches security off for it; the document's list applies only where
  // the operation has none.
  const auto& security = op.security ? *op.security : route.document->Security();
  if (!security.empty()) {
    // Fails closed. The error wraps neither public identity, since the fault lies in the caller's
    // setup and not in the request.
    if (!options.authenticate) return Fail(errors::New("security requirements: no authentication function"));
    std::vector<Error> failures;
    for (const auto& requirement : security) {
      Error err = options.authenticate(requirement);
      // Requirements are alternatives, so the first one met ends the check.
      if (!err) return out_query;
      failures.push_back(std::move(err));
    }
    std::string message = "security requirements failed: " + errors::Join(failures).Message();
    // Added after the message is joined: the identity can be found among the causes without its
    // text appearing twice.
    failures.push_back(ErrSecurityRequirements);
    return Fail(errors::WithCauses(std::move(message), std::move(failures)));
  }
  return out_query;
}

}  // namespace vexmor::openapi
