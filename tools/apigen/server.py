"""Emits the server side of an OpenAPI 3.0 document.

<prefix>.h holds the records, the parameter records, the interface the handlers implement
(ServerInterface), the binding of each operation (ServerInterfaceWrapper) and HandlerWithOptions,
which registers the routes; <prefix>_binding.cc defines the binding and the registration. How a
value is taken from the request (path decoding, query values, the bounded body, the 400 answers) is
the hand-written runtime of pkg/api/apiserver; what is written here only names, orders and types
the pieces of each operation.
"""

import json
import re

import model
import records

# Names the binding uses for its own locals and arguments; a path parameter of one of these names
# gets a trailing "_".
RESERVED = {"w", "r", "w2", "r2", "body", "params", "v"}

SEGMENT_PARAM = re.compile(r"\{[^{}/]+\}")


def local(p):
    return p.arg + "_" if p.arg in RESERVED else p.arg


def literal(text):
    """A C++ string literal of text."""
    return json.dumps(text)


def check(m):
    """Refuses what the binding cannot serve, with the document path of the construct."""
    for o in m.operations:
        where = f"paths.{o.path}.{o.method.lower()}"
        for p in o.params:
            if p.location != "query":
                raise model.SpecError(f"{where}: the server binds no {p.location} parameters yet ({p.name})")
        if o.has_body and o.json_body is None:
            raise model.SpecError(f"{where}: the server binds JSON request bodies only")
        for segment in o.path.split("/"):
            if ("{" in segment or "}" in segment) and not SEGMENT_PARAM.fullmatch(segment):
                raise model.SpecError(f"{where}: a path parameter must be a whole segment, not {segment}")


def routes(m):
    """The operations in the order their routes are registered: by path, then by method."""
    return sorted(m.operations, key=lambda o: (o.path, o.method))


class ServerEmitter:
    def __init__(self, m, namespace, include_dir, prefix, spec_name, max_body_bytes):
        check(m)
        self.m = m
        self.ns = namespace
        self.include_dir = include_dir
        self.prefix = prefix
        self.spec_name = spec_name
        self.max_body_bytes = max_body_bytes

    @staticmethod
    def handler_args(o):
        """The arguments of an operation's handler after the writer and the request."""
        args = []
        if o.json_body is not None:
            args.append(f"const {o.name}JSONRequestBody& body")
        args += [f"{records.arg_type(p.type)} {local(p)}" for p in o.path_params]
        if o.params:
            args.append(f"const {o.params_record}& params")
        return args

    def header(self):
        w = [records.notice(self.spec_name) + "#pragma once\n"]
        for inc in ("cstddef", "cstdint", "map", "memory", "optional", "string", "string_view", "utility",
                    "vector"):
            w.append(f"#include <{inc}>")
        w.append('\n#include "pkg/api/apiruntime/json_fwd.h"\n#include "pkg/api/apiruntime/style.h"')
        w.append('#include "pkg/httputil/router.h"\n#include "platform/errors/errors.h"\n')
        w.append(f"namespace {self.ns} {{\n")
        w.append("namespace apiruntime = ::vexmor::api::apiruntime;")
        w.append("namespace httputil = ::vexmor::httputil;\n")
        w.append("// The longest request body an operation reads; a longer one is answered 413.")
        w.append(f"inline constexpr size_t kMaxRequestBodyBytes = {self.max_body_bytes};\n")
        for t in self.m.types.values():
            w.append(records.type_decl(t))
        for o in self.m.operations:
            w.append(records.op_inputs(o) + "\n")
        w.append("// The handlers, one per operation, called with the bound body and parameters.")
        w.append("class ServerInterface {\n public:\n  virtual ~ServerInterface() = default;")
        for o in self.m.operations:
            args = ", ".join(["httputil::ResponseWriter& w", "const httputil::Request& r"] + self.handler_args(o))
            w.append(f"  virtual void {o.name}({args}) = 0;")
        w.append("};\n")
        w.append("""// Binds an operation's body, then its path parameters, then its query parameters, and calls its
// handler through the middlewares, each of which wraps the call as the ones before it left it (the
// last one runs first). What cannot be bound is answered without calling the handler: 400 in plain
// text ("Invalid format for parameter <name>: <reason>", "Error unmarshalling body '<operation>' as
// JSON"), and 413 as JSON for a body longer than kMaxRequestBodyBytes.
class ServerInterfaceWrapper {
 public:
  ServerInterfaceWrapper(std::shared_ptr<ServerInterface> handler, std::vector<httputil::Middleware> middlewares);
""")
        for o in self.m.operations:
            w.append(f"  void {o.name}(httputil::ResponseWriter& w, const httputil::Request& r) const;")
        w.append("""
 private:
  const std::shared_ptr<ServerInterface> handler_;
  const std::vector<httputil::Middleware> middlewares_;
};

struct ServerOptions {
  // Put in front of every route's path.
  std::string BaseURL{};
  // The router the routes are registered on; none makes a new one.
  std::optional<httputil::Router> BaseRouter{};
  // The middlewares of the ServerInterfaceWrapper.
  std::vector<httputil::Middleware> Middlewares{};
};

// Registers every operation's route under options.BaseURL, ordered by path and then by method, and
// returns the router as a handler.
httputil::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, const ServerOptions& options);
""")
        w.append(f"}}  // namespace {self.ns}\n")
        return "\n".join(w)

    def binding_source(self):
        w = [records.notice(self.spec_name),
             f'#include "{self.include_dir}/{self.prefix}.h"\n',
             '#include "pkg/api/apiserver/binding.h"\n',
             f"namespace {self.ns} {{\n",
             "namespace apiserver = ::vexmor::api::apiserver;\n",
             "ServerInterfaceWrapper::ServerInterfaceWrapper(std::shared_ptr<ServerInterface> handler,\n"
             "                                               std::vector<httputil::Middleware> middlewares)\n"
             "    : handler_(std::move(handler)), middlewares_(std::move(middlewares)) {}\n"]
        for o in self.m.operations:
            w.append(self.binding(o))
        w.append(self.registration())
        w.append(f"}}  // namespace {self.ns}\n")
        return "\n".join(w)

    def binding(self, o):
        fail = "return apiserver::WriteBindingError(w, r, {}.error());"
        w = [f"void ServerInterfaceWrapper::{o.name}(httputil::ResponseWriter& w, const httputil::Request& r) const {{"]
        call = []
        if o.json_body is not None:
            w.append(f"  auto body = apiserver::JSONBody<{o.name}JSONRequestBody>(r, {literal(o.name)}, "
                     "kMaxRequestBodyBytes);")
            w.append(f"  if (!body) {fail.format('body')}")
            call.append("*body")
        for p in o.path_params:
            name = local(p)
            w.append(f"  auto {name} = apiserver::PathParam<{p.type.cpp}>(r, {literal(p.name)});")
            w.append(f"  if (!{name}) {fail.format(name)}")
            call.append(f"*{name}")
        if o.params:
            w.append(f"  {o.params_record} params;")
            for p in o.params:
                w.append(f"  if (auto v = apiserver::QueryParam<{p.cpp}>(r, {literal(p.name)})) {{")
                w.append(f"    params.{p.field} = std::move(*v);")
                w.append(f"  }} else {{\n    {fail.format('v')}\n  }}")
            call.append("params")
        args = ", ".join(["w2", "r2"] + call)
        w.append("  apiserver::Wrap([&](httputil::ResponseWriter& w2, const httputil::Request& r2) "
                 f"{{ handler_->{o.name}({args}); }},")
        w.append("                  middlewares_)(w, r);\n}\n")
        return "\n".join(w)

    def registration(self):
        w = ["httputil::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, const ServerOptions& options) {",
             "  httputil::Router router = options.BaseRouter.value_or(httputil::Router());",
             "  auto wrapper = std::make_shared<const ServerInterfaceWrapper>(std::move(si), options.Middlewares);"]
        for o in routes(self.m):
            w.append(f"  router.Method({literal(o.method)}, options.BaseURL + {literal(o.path)},\n"
                     f"                [wrapper](httputil::ResponseWriter& w, const httputil::Request& r) "
                     f"{{ wrapper->{o.name}(w, r); }});")
        w.append("  return router.AsHandler();\n}\n")
        return "\n".join(w)
