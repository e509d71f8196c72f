#pragma once
// The OpenAPI 3.0 documents this system serves: loading one (JSON form, local "$ref"s), finding
// the operation of a request, and checking a request's parameters and body against it. Only what
// our documents use is supported, and a document that uses more is refused when it is loaded, so
// an unsupported construct fails at start-up instead of letting requests through unchecked.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors/errors.h"

namespace vexmor::openapi {

// Route errors.
inline const Error ErrNoRoute = errors::New("no matching operation was found");
inline const Error ErrMethodNotAllowed = errors::New("method not allowed");
// Identities of validation failures: a parameter or body that does not match (the client's fault)
// and a security requirement that no credential satisfied.
inline const Error ErrInvalidRequest = errors::New("invalid request");
inline const Error ErrSecurityRequirements = errors::New("security requirements failed");

class CompiledSchema;

// One entry of a "security" list: the names of the schemes that must all hold, in document order.
using SecurityRequirement = std::vector<std::string>;

// A parameter's schema, reduced to the scalar types a path, query, header or cookie value takes.
struct Parameter {
  std::string name{};
  std::string in{};  // "path", "query", "header", "cookie"
  bool required = false;
  nlohmann::json schema{};                        // JSON Schema, references resolved
  std::optional<nlohmann::json> default_value{};  // the schema's "default"
  std::shared_ptr<const CompiledSchema> compiled{};
};

struct Operation {
  std::string method{};  // upper case
  std::string path{};    // the document's path template, "/repositories/{repository}/mirrors"
  std::string operation_id{};
  std::vector<Parameter> parameters{};  // the path item's, overridden by the operation's own
  // The operation's own security list, when it declares one (possibly empty).
  std::optional<std::vector<SecurityRequirement>> security{};
  nlohmann::json extensions = nlohmann::json::object();  // "x-..." keys of the operation
  bool body_required = false;
  // Media type (lower case) -> schema, references resolved; null for a media type without one.
  std::map<std::string, std::shared_ptr<const CompiledSchema>> body_content{};

  bool HasBody() const { return body_required || !body_content.empty(); }
};

class Document {
 public:
  // The document's global security list.
  const std::vector<SecurityRequirement>& Security() const { return security_; }
  const std::vector<Operation>& Operations() const { return operations_; }
  // The path of the first server URL ("" for none or "/"); requests carry it before each path.
  const std::string& BasePath() const { return base_path_; }

 private:
  friend Result<std::shared_ptr<const Document>> Load(std::string_view json_text);
  std::vector<SecurityRequirement> security_{};
  std::vector<Operation> operations_{};
  std::string base_path_{};
};

// Parses a document in JSON form. Refused: text that is not JSON, a version other than 3.0.x, a
// reference that is not local or does not resolve, a circular reference, and constructs beyond
// what the validator checks (parameters that are not scalars, styles other than the default,
// schema keywords it does not know).
Result<std::shared_ptr<const Document>> Load(std::string_view json_text);

struct Route {
  const Operation* operation = nullptr;
  std::shared_ptr<const Document> document{};
  std::map<std::string, std::string> path_params{};  // decoded values
};

// Finds operations by method and request path; built once, used from many threads.
class RouteFinder {
 public:
  static Result<RouteFinder> New(std::shared_ptr<const Document> document);
  // ErrNoRoute for a path that no operation has, ErrMethodNotAllowed for a known path under
  // another method. path is the raw (escaped) request path, without the query.
  Result<Route> FindRoute(std::string_view method, std::string_view path) const;
  // The operation FindRoute finds, with the same errors, for a caller that needs neither the path
  // parameters nor a share of the document: each share is a count that every thread's requests
  // change.
  Result<const Operation*> FindOperation(std::string_view method, std::string_view path) const;
  // The document whose operations it finds; lives as long as the finder.
  const Document& document() const { return *document_; }

 private:
  // An operation's path cut into segments once, when the finder is built: every request of the
  // API looks its operation up, several times over its middlewares.
  struct Shape {
    const Operation* operation = nullptr;
    std::vector<std::string> segments{};
  };
  // The operation's shape that the request's path segments match; fills segments.
  Result<const Shape*> Match(std::string_view method, std::string_view path,
                             std::vector<std::string_view>& segments) const;
  // Decodes the path parameters into params, or only checks that they decode when it is null.
  static Error DecodeParams(const Shape& shape, const std::vector<std::string_view>& segments,
                            std::map<std::string, std::string>* params);
  std::shared_ptr<const Document> document_;
  std::shared_ptr<const std::vector<Shape>> shapes_;
};

// What the validator reads of a request.
struct RequestInput {
  std::string raw_query{};                                                    // without "?"
  std::function<std::optional<std::string>(std::string_view name)> header{};  // first value
  std::function<std::optional<std::string>(std::string_view name)> cookie{};
  std::string body{};  // empty: no body
};

struct ValidationOptions {
  bool exclude_body = false;
  // Whether a security requirement is met; the request passes when one of the operation's (or the
  // document's) requirements is. Required when the route has requirements.
  std::function<Error(const SecurityRequirement&)> authenticate{};
};

// Checks the request. On success returns the query string to use from now on: the given one with
// each absent query parameter that has a default appended as "name=default". Failures wrap
// ErrInvalidRequest or ErrSecurityRequirements; any other failure is the validator's own.
Result<std::string> ValidateRequest(const Route& route, const RequestInput& input, const ValidationOptions& options);

// Arrays and objects nested in a request body at most; deeper bodies are invalid requests.
inline constexpr int kMaxBodyDepth = 64;

// Checks the request body alone (presence, media type, schema), as ValidateRequest does unless
// told to exclude it; for a chain that reads the body only after the caller is known. A failure
// wraps ErrInvalidRequest.
Error ValidateRequestBody(const Operation& op, const RequestInput& input);

// Percent-decoding; plus_is_space for query strings. Malformed escapes fail.
Result<std::string> Unescape(std::string_view s, bool plus_is_space);

}  // namespace vexmor::openapi
