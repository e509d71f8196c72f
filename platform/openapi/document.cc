/*
 * Loads an OpenAPI 3.0 document from JSON and finds the operation a request belongs to. Load walks
 * the paths and uses Loader to inline references, translate schemas and compile them.
 * RouteFinder::New then cuts each operation's path into segments and checks that no two routes
 * collide. For a request, Match picks the shape segment by segment, and DecodeParams unescapes the
 * parameter values afterwards. Operation pointers refer into the Document, so a finder and the
 * routes it returns hold on to it through shared pointers.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "platform/openapi/openapi.h"
#include "platform/openapi/schema.h"
#include "platform/text/text.h"

namespace vexmor::openapi {
namespace {

using nlohmann::json;

// Limits two things separately: the references followed in one chain, and how deep schemas nest.
// Circular input ends with an error instead of endless recursion.
constexpr int kMaxRefDepth = 32;
// Spelled as the keys of a path item; Load stores them in upper case to compare with request
// methods.
constexpr std::array<std::string_view, 8> kMethods = {"get",     "put",  "post",  "delete",
                                                      "options", "head", "patch", "trace"};

// JSON Schema keywords the validator enforces, and OpenAPI annotations that change nothing it checks.
const std::set<std::string, std::less<>> kSchemaKeywords = {"type",
                                                            "properties",
                                                            "required",
                                                            "items",
                                                            "minimum",
                                                            "maximum",
                                                            "exclusiveMinimum",
                                                            "exclusiveMaximum",
                                                            "enum",
                                                            "additionalProperties",
                                                            "minLength",
                                                            "maxLength",
                                                            "pattern",
                                                            "minItems",
                                                            "maxItems",
                                                            "uniqueItems",
                                                            "allOf",
                                                            "anyOf",
                                                            "oneOf",
                                                            "not",
                                                            "multipleOf",
                                                            "minProperties",
                                                            "maxProperties"};
// Dropped from the translated schema, so "format", for one, isn't checked. Param reads "default"
// from the untranslated schema.
const std::set<std::string, std::less<>> kSchemaAnnotations = {
    "description", "example", "format", "default", "title", "readOnly", "writeOnly", "deprecated", "externalDocs"};

// Expects lower case and no parameters: "application/json; charset=utf-8" doesn't pass.
bool IsJSONMediaType(std::string_view media_type) {
  return media_type == "application/json" || media_type.ends_with("+json");
}

class Loader {
 public:
  explicit Loader(const json& root) : root_(root) {}

  // node with a "$ref" replaced by its target, followed as often as needed.
  Result<json> Deref(const json& node, std::string_view where, int depth = 0) const {
    // Siblings of "$ref" are ignored, since the whole node gives way to the target.
    if (!node.is_object() || !node.contains("$ref")) return node;
    if (depth >= kMaxRefDepth) return Fail(errors::Errorf("{}: reference chain too long or circular", where));
    const json& ref = node["$ref"];
    if (!ref.is_string() || !ref.get<std::string>().starts_with("#/")) {
      return Fail(errors::Errorf("{}: only local references are supported", where));
    }
    // Drops the "#" and keeps the slash: "#/components/schemas/A" becomes the JSON pointer
    // "/components/schemas/A".
    const std::string target = ref.get<std::string>().substr(1);
    try {
      const json::json_pointer pointer(target);
      if (!root_.contains(pointer)) return Fail(errors::Errorf("{}: reference {} not found", where, target));
      return Deref(root_.at(pointer), where, depth + 1);
    } catch (const json::exception& e) {
      return Fail(errors::Errorf("{}: reference {}: {}", where, target, e.what()));
    }
  }

  // A JSON Schema of the schema object: references inlined, annotations dropped, "nullable" as a
  // "null" type.
  Result<json> Schema(const json& node, std::string_view where, int depth = 0) const {
    // Depth grows with each level of nesting, while Deref counts its own chain from zero. A schema
    // that contains itself, say a tree node whose children refer back to it, therefore runs into
    // this limit and is refused.
    if (depth >= kMaxRefDepth) return Fail(errors::Errorf("{}: schema nested too deeply or circular", where));
    auto resolved = Deref(node, where);
    if (!resolved) return Fail(resolved.error());
    if (!resolved->is_object()) return Fail(errors::Errorf("{}: a schema must be an object", where));
    json out = json::object();
    bool nullable = false;
    for (const auto& [key, value] : resolved->items()) {
      if (kSchemaAnnotations.contains(key) || key.starts_with("x-")) continue;
      if (key == "nullable") {
        nullable = value.is_boolean() && value.get<bool>();
        continue;
      }
      // Failing here means a document can't carry a constraint that would silently go unenforced.
      if (!kSchemaKeywords.contains(key))
        return Fail(errors::Errorf("{}: unsupported schema keyword \"{}\"", where, key));
      if (key == "properties") {
        if (!value.is_object()) return Fail(errors::Errorf("{}: properties must be an object", where));
        json props = json::object();
        // The keys here are property names chosen by the document, not keywords, so one called
        // "title" or "x-id" is kept.
        for (const auto& [name, sub] : value.items()) {
          auto s = Schema(sub, where, depth + 1);
          if (!s) return s;
          props[name] = std::move(*s);
        }
        out[key] = std::move(props);
      } else if (key == "items" || key == "not" || (key == "additionalProperties" && value.is_object())) {
        // A boolean additionalProperties isn't a schema and is copied as it stands in the last
        // branch.
        auto s = Schema(value, where, depth + 1);
        if (!s) return s;
        out[key] = std::move(*s);
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        if (!value.is_array()) return Fail(errors::Errorf("{}: {} must be an array", where, key));
        json list = json::array();
        for (const auto& sub : value) {
          auto s = Schema(sub, where, depth + 1);
          if (!s) return s;
          list.push_back(std::move(*s));
        }
        out[key] = std::move(list);
      } else {
        out[key] = value;
      }
    }
    // {"type": "string", "nullable": true} becomes {"type": ["string", "null"]}. This waits for
    // the end of the loop, since the keys come sorted and "nullable" is met before "type". Without
    // a type there is nothing to widen.
    if (nullable && out.contains("type")) out["type"] = json::array({out["type"], "null"});
    return out;
  }

  Result<Parameter> Param(const json& node, std::string_view where) const {
    auto resolved = Deref(node, where);
    if (!resolved) return Fail(resolved.error());
    const json& p = *resolved;
    Parameter param;
    param.name = p.value("name", "");
    param.in = p.value("in", "");
    param.required = p.value("required", false);
    if (param.name.empty()) return Fail(errors::Errorf("{}: a parameter without a name", where));
    // Only the default style of each location is accepted: a query parameter may say "form" or
    // nothing, but "spaceDelimited" is refused.
    static const std::map<std::string, std::string, std::less<>> kDefaultStyle = {
        {"path", "simple"}, {"query", "form"}, {"header", "simple"}, {"cookie", "form"}};
    const auto style = kDefaultStyle.find(param.in);
    if (style == kDefaultStyle.end())
      return Fail(errors::Errorf("{}: parameter {}: unknown location", where, param.name));
    if (p.contains("style") && p["style"] != style->second) {
      return Fail(errors::Errorf("{}: parameter {}: unsupported style", where, param.name));
    }
    if (p.contains("content") || !p.contains("schema")) {
      return Fail(errors::Errorf("{}: parameter {}: only parameters with a schema are supported", where, param.name));
    }
    if (param.in == "path" && !param.required) {
      return Fail(errors::Errorf("{}: path parameter {} must be required", where, param.name));
    }
    auto schema = Schema(p["schema"], where);
    if (!schema) return Fail(schema.error());
    // Schema has turned a nullable type into a list by now, so nullable parameters fail this test,
    // as do schemas without a type.
    const json type = schema->value("type", json());
    if (!type.is_string() || (type != "string" && type != "integer" && type != "number" && type != "boolean")) {
      return Fail(errors::Errorf("{}: parameter {}: only string, integer, number and boolean schemas are supported",
                                 where, param.name));
    }
    param.schema = std::move(*schema);
    // Schema drops "default", so it is taken from the raw schema with its reference resolved.
    if (auto raw = Deref(p["schema"], where); raw && raw->contains("default")) param.default_value = (*raw)["default"];
    auto compiled = CompileSchema(param.schema);
    if (!compiled) return Fail(errors::Wrap(compiled.error(), fmt::format("{}: parameter {}", where, param.name)));
    param.compiled = std::move(*compiled);
    return param;
  }

  // Keeps the scheme names and ignores their scopes. [{"a": [], "b": []}, {"c": []}] gives {a, b}
  // and {c}; an empty object gives a requirement with no names, which differs from an empty list.
  Result<std::vector<SecurityRequirement>> Security(const json& node, std::string_view where) const {
    if (!node.is_array()) return Fail(errors::Errorf("{}: security must be a list", where));
    std::vector<SecurityRequirement> out;
    for (const auto& requirement : node) {
      if (!requirement.is_object()) return Fail(errors::Errorf("{}: a security requirement must be an object", where));
      SecurityRequirement names;
      for (const auto& [name, scopes] : requirement.items()) names.push_back(name);
      out.push_back(std::move(names));
    }
    return out;
  }

  Error Body(const json& node, Operation& op, std::string_view where) const {
    auto resolved = Deref(node, where);
    if (!resolved) return resolved.error();
    op.body_required = resolved->value("required", false);
    const json content = resolved->value("content", json::object());
    if (!content.is_object()) return errors::Errorf("{}: request body content must be an object", where);
    for (const auto& [raw_type, media] : content.items()) {
      // Stored in lower case, so a lookup need not care how the document spells it. If two
      // spellings fold together, emplace below keeps the first.
      const std::string media_type = text::ToLowerASCII(raw_type);
      std::shared_ptr<const CompiledSchema> compiled;
      if (media.is_object() && media.contains("schema")) {
        if (!IsJSONMediaType(media_type)) {
          return errors::Errorf("{}: only JSON request bodies can carry a schema ({})", where, raw_type);
        }
        auto schema = Schema(media["schema"], where);
        if (!schema) return schema.error();
        auto c = CompileSchema(*schema);
        if (!c) return errors::Wrap(c.error(), fmt::format("{}: request body", where));
        compiled = std::move(*c);
      }
      op.body_content.emplace(std::move(media_type), std::move(compiled));
    }
    return {};
  }

 private:
  // Not owned: the parsed document must outlive the loader.
  const json& root_;
};

// Only the first server counts. A URL of scheme, host and "/v1/" gives "/v1", and one without a
// path gives "". Closing slashes are removed because each path brings its own leading slash.
std::string BasePathOf(const json& root) {
  if (!root.contains("servers") || !root["servers"].is_array() || root["servers"].empty()) return "";
  std::string url = root["servers"][0].value("url", "");
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto slash = url.find('/', scheme + 3);
    url = slash == std::string::npos ? "" : url.substr(slash);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Empty segments are kept: "/a/" gives "a" and "", and "/" gives a single "", so a closing slash
// makes a different path. The views point into the caller's text.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" has no name and doesn't count; RouteFinder::New then refuses it for its braces.
bool IsParamSegment(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Result<std::shared_ptr<const Document>> Load(std::string_view json_text) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    return Fail(errors::Errorf("load OpenAPI document: {}", e.what()));
  }
  if (!root.is_object() || !root.value("openapi", "").starts_with("3.0.")) {
    return Fail(errors::New("load OpenAPI document: not an OpenAPI 3.0 document"));
  }
  auto doc = std::shared_ptr<Document>(new Document());
  doc->base_path_ = BasePathOf(root);
  const Loader loader(root);
  if (root.contains("security")) {
    auto security = loader.Security(root["security"], "document");
    if (!security) return Fail(errors::Wrap(security.error(), "load OpenAPI document"));
    doc->security_ = std::move(*security);
  }
  const json paths = root.value("paths", json::object());
  for (const auto& [path, item] : paths.items()) {
    // Parameters of the path item apply to all its operations; they are parsed once and copied
    // into each.
    std::vector<Parameter> shared;
    for (const auto& p : item.value("parameters", json::array())) {
      auto param = loader.Param(p, path);
      if (!param) return Fail(errors::Wrap(param.error(), "load OpenAPI document"));
      shared.push_back(std::move(*param));
    }
    for (const auto method : kMethods) {
      if (!item.contains(method)) continue;
      const json& o = item[std::string(method)];
      Operation op;
      op.method.assign(method);
      std::ranges::transform(op.method, op.method.begin(), [](unsigned char c) { return std::toupper(c); });
      op.path = path;
      op.operation_id = o.value("operationId", "");
      const std::string where = op.method + " " + path;
      op.parameters = shared;
      for (const auto& p : o.value("parameters", json::array())) {
        auto param = loader.Param(p, where);
        if (!param) return Fail(errors::Wrap(param.error(), "load OpenAPI document"));
        // An operation's parameter replaces a shared one with the same name and location; "id" in
        // the query and "id" in the path are different parameters.
        std::erase_if(op.parameters, [&](const Parameter& q) { return q.name == param->name && q.in == param->in; });
        op.parameters.push_back(std::move(*param));
      }
      if (o.contains("security")) {
        auto security = loader.Security(o["security"], where);
        if (!security) return Fail(errors::Wrap(security.error(), "load OpenAPI document"));
        op.security = std::move(*security);
      }
      for (const auto& [key, value] : o.items()) {
        if (key.starts_with("x-")) op.extensions[key] = value;
      }
      if (o.contains("requestBody")) {
        if (Error err = loader.Body(o["requestBody"], op, where))
          return Fail(errors::Wrap(err, "load OpenAPI document"));
      }
      doc->operations_.push_back(std::move(op));
    }
  }
  return std::shared_ptr<const Document>(std::move(doc));
}

Result<RouteFinder> RouteFinder::New(std::shared_ptr<const Document> document) {
  std::set<std::pair<std::string, std::string>> seen;
  auto shapes = std::make_shared<std::vector<Shape>>();
  for (const auto& op : document->Operations()) {
    // The shape points at the operation inside the document, so it is valid only while the
    // document lives; document_ sees to that.
    Shape& cut = shapes->emplace_back(Shape{.operation = &op});
    for (const auto segment : Segments(op.path)) cut.segments.emplace_back(segment);
    if (!op.path.starts_with('/')) return Fail(errors::Errorf("route {}: a path must start with \"/\"", op.path));
    // The path with parameter names blanked out: "/users/{id}" and "/users/{name}" both give
    // "/users/{}" and would match the same requests, so one method can't have both. "/users/me"
    // gives another key and may stand beside either.
    std::vector<std::string> shape;
    for (const auto segment : Segments(op.path)) {
      // Refuses mixed segments such as "v{id}", which Match, comparing whole segments, would treat
      // as plain text.
      if (segment.find_first_of("{}") != std::string_view::npos && !IsParamSegment(segment)) {
        return Fail(errors::Errorf("route {}: a parameter must fill a whole segment", op.path));
      }
      if (IsParamSegment(segment)) {
        const auto name = segment.substr(1, segment.size() - 2);
        if (std::ranges::none_of(op.parameters, [&](const Parameter& p) { return p.in == "path" && p.name == name; })) {
          return Fail(errors::Errorf("route {} {}: path parameter {} is not declared", op.method, op.path, name));
        }
        shape.emplace_back("{}");
      } else {
        shape.emplace_back(segment);
      }
    }
    std::string key;
    for (const auto& s : shape) key += "/" + s;
    if (!seen.emplace(op.method, key).second)
      return Fail(errors::Errorf("route {} {}: declared twice", op.method, op.path));
  }
  RouteFinder finder;
  finder.document_ = std::move(document);
  finder.shapes_ = std::move(shapes);
  return finder;
}

Result<const RouteFinder::Shape*> RouteFinder::Match(std::string_view method, std::string_view path,
                                                     std::vector<std::string_view>& request_segments) const {
  const std::string& base = document_->BasePath();
  if (!path.starts_with(base)) return Fail(ErrNoRoute);
  path.remove_prefix(base.size());
  // With base "/v1" the path "/v10/x" also has the prefix, but leaves "0/x" and is turned away
  // here.
  if (!path.starts_with('/')) return Fail(ErrNoRoute);
  request_segments = Segments(path);
  const Shape* best = nullptr;
  // Starts below zero so that a shape made of parameters alone, with 0 literals, can win.
  int best_literals = -1;
  bool path_known = false;
  for (const Shape& shape : *shapes_) {
    const auto& segments = shape.segments;
    if (segments.size() != request_segments.size()) continue;
    int literals = 0;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      if (IsParamSegment(segments[i])) {
        // "/users/" has an empty last segment and so doesn't match "/users/{id}".
        match = !request_segments[i].empty();
      } else {
        match = segments[i] == request_segments[i];
        ++literals;
      }
    }
    if (!match) continue;
    // Set before the method is looked at, so a path known under another method yields
    // ErrMethodNotAllowed rather than ErrNoRoute.
    path_known = true;
    // The shape with more literal segments wins: for a request to "/users/me" the shape of that
    // name has 2 and "/users/{id}" has 1. On a tie the earlier one stays.
    if (shape.operation->method == method && literals > best_literals) {
      best = &shape;
      best_literals = literals;
    }
  }
  if (best == nullptr) return Fail(path_known ? ErrMethodNotAllowed : ErrNoRoute);
  return best;
}

// Runs after the path was split, so an escaped slash stays inside its segment: "a%2Fb" gives the
// value "a/b". The segments must be those Match filled in for this shape, as both lists are walked
// with one index.
Error RouteFinder::DecodeParams(const Shape& shape, const std::vector<std::string_view>& request_segments,
                                std::map<std::string, std::string>* params) {
  const auto& segments = shape.segments;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!IsParamSegment(segments[i])) continue;
    auto value = Unescape(request_segments[i], /*plus_is_space=*/false);
    if (!value) return ErrNoRoute;
    // Without a map the values are only checked for valid escapes.
    if (params != nullptr) {
      params->emplace(std::string(segments[i].substr(1, segments[i].size() - 2)), std::move(*value));
    }
  }
  return {};
}

Result<Route> RouteFinder::FindRoute(std::string_view method, std::string_view path) const {
  std::vector<std::string_view> segments;
  auto shape = Match(method, path, segments);
  if (!shape) return Fail(shape.error());
  // Holding the document keeps the operation pointer valid after the finder is gone.
  Route route{.operation = (*shape)->operation, .document = document_};
  if (Error err = DecodeParams(**shape, segments, &route.path_params)) return Fail(err);
  return route;
}

// Decodes the parameters just to check them, so it succeeds and fails on the same input as
// FindRoute. The pointer it returns doesn't keep the document alive; the caller has to.
Result<const Operation*> RouteFinder::FindOperation(std::string_view method, std::string_view path) const {
  std::vector<std::string_view> segments;
  auto shape = Match(method, path, segments);
  if (!shape) return Fail(shape.error());
  if (Error err = DecodeParams(**shape, segments, nullptr)) return Fail(err);
  return (*shape)->operation;
}

// Works on bytes, so the result can hold a zero byte or invalid UTF-8. plus_is_space suits query
// strings in form encoding, where "+" means a space; in a path it stands for itself.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits are checked first because stoi alone would accept "4g" as 4 and throw on "zz".
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return Fail(errors::Errorf("invalid escape in \"{}\"", s));
      }
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vexmor::openapi
