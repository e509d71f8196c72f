"""Reads an OpenAPI 3.0 document into the model that the C++ emitter writes out.

Only the constructs the emitter can write are accepted; anything else stops generation with the
document path of the construct, so an API document never compiles into a silently wrong client.
"""

import re

import yaml

HTTP_METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


class SpecError(Exception):
    pass


class _UniqueKeyLoader(yaml.SafeLoader):
    """A YAML reader that refuses a key given twice in one mapping. The plain reader keeps the last
    one silently, so two branches that each add a method under the same path would merge into a
    document that quietly lost an operation."""

    def construct_mapping(self, node, deep=False):
        seen = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=deep)
            if key in seen:
                raise SpecError(f"line {key_node.start_mark.line + 1}: key {key!r} given twice in one mapping")
            seen.add(key)
        return super().construct_mapping(node, deep)


def load(text):
    """The document in text; SpecError when a mapping holds a key twice."""
    return yaml.load(text, Loader=_UniqueKeyLoader)


def pascal(name):
    """"show_hidden" -> "ShowHidden", "If-None-Match" -> "IfNoneMatch", "commitId" -> "CommitId"."""
    parts = [p for p in re.split(r"[^0-9A-Za-z]+", name) if p]
    out = "".join(p[0].upper() + p[1:] for p in parts)
    if not out or out[0].isdigit():
        out = "N" + out
    return out


def identifier(name):
    """A C++ argument name for a path parameter: "commitId" stays, "repo-name" -> "repo_name"."""
    out = re.sub(r"[^0-9A-Za-z_]", "_", name)
    if out[0].isdigit():
        out = "p" + out
    return out


class Type:
    """A C++ type of the model. kind: scalar, bytes, array, record, map, alias, and freemap (an
    object of free keys whose values are any JSON)."""

    def __init__(self, kind, cpp, item=None, name=None):
        self.kind = kind
        self.cpp = cpp
        self.item = item
        self.name = name

    @property
    def base(self):
        """The type an alias stands for; the type itself otherwise."""
        return self.item.base if self.kind == "alias" else self


class Field:
    def __init__(self, key, name, type_, required, nullable, embedded=False):
        self.key = key
        self.name = name
        self.type = type_
        self.required = required
        self.nullable = nullable
        # A record of allOf whose members stand at the top level of the object (key is None).
        self.embedded = embedded

    @property
    def is_optional(self):
        """Held as std::optional: may be absent, or null must stay apart from an empty list (or empty
        bytes)."""
        return not self.required or self.nullable or self.type.base.kind in ("array", "bytes", "freemap")

    @property
    def omit_when_absent(self):
        return not self.required

    @property
    def cpp(self):
        return f"std::optional<{self.type.cpp}>" if self.is_optional else self.type.cpp


class Record:
    def __init__(self, name, fields):
        self.name = name
        self.fields = fields


class MapRecord:
    def __init__(self, name, value):
        self.name = name
        self.value = value


class Alias:
    def __init__(self, name, type_):
        self.name = name
        self.type = type_


class Param:
    def __init__(self, name, location, type_, required):
        self.name = name
        self.location = location
        self.type = type_
        self.required = required
        self.field = pascal(name)
        self.arg = identifier(name)

    @property
    def cpp(self):
        return self.type.cpp if self.required else f"std::optional<{self.type.cpp}>"


class Operation:
    def __init__(self, name, method, path):
        self.name = name
        self.method = method
        self.path = path
        self.path_params = []
        self.params = []  # query and header parameters, document order
        self.json_body = None  # Type of the JSON body, when the operation has one
        self.has_body = False
        self.answers = []  # (code, Type), ascending code
        self.default = None  # Type of the default JSON answer

    @property
    def params_record(self):
        return self.name + "Params" if self.params else None


def is_free_form(schema):
    """An object of free keys whose values may be any JSON."""
    return (isinstance(schema, dict) and not schema.get("properties")
            and schema.get("additionalProperties", False) in (True, {}))


class Model:
    def __init__(self):
        self.types = {}  # name -> Record | MapRecord | Alias, in declaration order
        self.operations = []


class Reader:
    def __init__(self, doc, qualifier):
        self.doc = doc
        # Named types are written qualified: a field may carry the name of its own type.
        self.qualifier = qualifier
        self.model = Model()
        self.components = doc.get("components", {}) or {}

    def resolve(self, node, where):
        seen = 0
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            if not ref.startswith("#/"):
                raise SpecError(f"{where}: only local references are supported: {ref}")
            target = self.doc
            for part in ref[2:].split("/"):
                if not isinstance(target, dict) or part not in target:
                    raise SpecError(f"{where}: unresolved reference {ref}")
                target = target[part]
            node = target
            seen += 1
            if seen > 32:
                raise SpecError(f"{where}: reference loop at {ref}")
        return node

    # Types

    def schema_type(self, schema, name_hint, where):
        """The C++ type of a schema; inline objects become records named after name_hint."""
        if schema is None:
            raise SpecError(f"{where}: missing schema")
        if "$ref" in schema:
            ref = schema["$ref"]
            prefix = "#/components/schemas/"
            if not ref.startswith(prefix):
                raise SpecError(f"{where}: schema reference outside components/schemas: {ref}")
            name = ref[len(prefix):]
            self.named_schema(name)
            t = self.model.types[name]
            kind = {Record: "record", MapRecord: "map", Alias: "alias"}[type(t)]
            target = t.type if isinstance(t, Alias) else None
            return Type(kind, self.qualifier + name, item=target, name=name)
        for unsupported in ("allOf", "oneOf", "anyOf", "not"):
            if unsupported in schema:
                raise SpecError(f"{where}: {unsupported} is not supported yet"
                                + (" outside a named schema" if unsupported == "allOf" else ""))
        kind = schema.get("type")
        if is_free_form(schema):
            return Type("freemap", "std::map<std::string, apiruntime::AnyJSON>")
        if kind == "string":
            fmt = schema.get("format")
            if fmt == "byte":
                return Type("bytes", "apiruntime::Bytes")
            return Type("scalar", "apiruntime::DateTime" if fmt == "date-time" else "std::string")
        if kind == "integer":
            return Type("scalar", "int32_t" if schema.get("format") == "int32" else "int64_t")
        if kind == "number":
            return Type("scalar", "double")
        if kind == "boolean":
            return Type("scalar", "bool")
        if kind == "array":
            item = self.schema_type(schema.get("items"), name_hint + "_Item", where + ".items")
            return Type("array", f"std::vector<{item.cpp}>", item=item)
        if kind == "object" or "properties" in schema or "additionalProperties" in schema:
            self.add_object(name_hint, schema, where)
            t = self.model.types[name_hint]
            return Type("record" if isinstance(t, Record) else "map", self.qualifier + name_hint, name=name_hint)
        raise SpecError(f"{where}: schema without a supported type")

    def named_schema(self, name):
        if name in self.model.types:
            if self.model.types[name] is None:
                raise SpecError(f"components.schemas.{name}: recursive schemas are not supported")
            return
        schemas = self.components.get("schemas") or {}
        if name not in schemas:
            raise SpecError(f"components.schemas.{name}: no such schema")
        schema = schemas[name]
        where = f"components.schemas.{name}"
        is_object = "$ref" not in schema and not is_free_form(schema) and (
            schema.get("type") == "object" or "properties" in schema or "additionalProperties" in schema
            or "allOf" in schema)
        if is_object:
            self.add_object(name, schema, where)
            return
        self.model.types[name] = None
        target = self.schema_type(schema, name + "_Value", where)
        del self.model.types[name]
        self.model.types[name] = Alias(name, target)

    def add_object(self, name, schema, where):
        props = schema.get("properties") or {}
        extra = schema.get("additionalProperties", False)
        if props and extra not in (False, None):
            raise SpecError(f"{where}: properties together with additionalProperties are not supported yet")
        if name in self.model.types and self.model.types[name] is not None:
            raise SpecError(f"{where}: type name {name} defined twice")
        self.model.types[name] = None  # in progress; dependencies are declared before it
        if not props and extra not in (False, None):
            if extra is True or extra == {}:
                raise SpecError(f"{where}: free-form additionalProperties are not supported yet")
            value = self.schema_type(extra, name + "_AdditionalProperties", where + ".additionalProperties")
            del self.model.types[name]
            self.model.types[name] = MapRecord(name, value)
            return
        required = set(schema.get("required") or [])
        fields = []
        for i, part in enumerate(schema.get("allOf") or []):
            part_where = f"{where}.allOf[{i}]"
            if "$ref" in part:
                t = self.schema_type(part, name, part_where)
                if t.kind != "record":
                    raise SpecError(f"{part_where}: only records can be embedded")
                fields.append(Field(None, t.name, t, True, False, embedded=True))
                continue
            if set(part) - {"type", "properties", "required", "description"}:
                raise SpecError(f"{part_where}: an allOf part is a reference or plain properties")
            props = {**props, **(part.get("properties") or {})}
            required |= set(part.get("required") or [])
        for key, prop in props.items():
            fname = pascal(key)
            ftype = self.schema_type(prop, f"{name}_{fname}", f"{where}.properties.{key}")
            fields.append(Field(key, fname, ftype, key in required, bool(prop.get("nullable"))))
        del self.model.types[name]
        self.model.types[name] = Record(name, fields)

    # Operations

    def param(self, node, where):
        ref_name = None
        if "$ref" in node and node["$ref"].startswith("#/components/parameters/"):
            ref_name = node["$ref"].rsplit("/", 1)[1]
        p = self.resolve(node, where)
        location = p.get("in")
        if location not in ("path", "query", "header"):
            raise SpecError(f"{where}: parameters in {location} are not supported")
        if "content" in p:
            raise SpecError(f"{where}: parameters with content are not supported")
        style = p.get("style", "simple" if location in ("path", "header") else "form")
        explode = p.get("explode", style == "form")
        if (location, style, explode) not in (("path", "simple", False), ("header", "simple", False),
                                              ("query", "form", True)):
            raise SpecError(f"{where}: style {style} explode={explode} in {location} is not supported")
        type_ = self.schema_type(p.get("schema"), pascal(p["name"]), where + ".schema")
        base = type_.base
        if base.kind != "scalar" and not (location == "query" and base.kind == "array" and base.item.base.kind == "scalar"):
            raise SpecError(f"{where}: parameter of kind {type_.kind} is not supported")
        if ref_name is not None and type_.kind == "scalar":
            # A shared parameter gives its name to its type (PaginationAfter).
            if ref_name not in self.model.types:
                self.model.types[ref_name] = Alias(ref_name, type_)
            type_ = Type("alias", self.qualifier + ref_name, item=type_, name=ref_name)
        return Param(p["name"], location, type_, location == "path" or bool(p.get("required")))

    def operation(self, path, method, item, op):
        where = f"paths.{path}.{method}"
        if "operationId" not in op:
            raise SpecError(f"{where}: operationId missing")
        name = op["operationId"][0].upper() + op["operationId"][1:]
        o = Operation(name, method.upper(), path)
        params = {}
        for i, node in enumerate((item.get("parameters") or []) + (op.get("parameters") or [])):
            p = self.param(node, f"{where}.parameters[{i}]")
            params[(p.location, p.name)] = p  # operation-level parameters override path-level ones
        for p in params.values():
            (o.path_params if p.location == "path" else o.params).append(p)
        order = re.findall(r"\{([^}]+)\}", path)
        by_name = {p.name: p for p in o.path_params}
        if sorted(order) != sorted(by_name):
            raise SpecError(f"{where}: path parameters do not match the path template")
        o.path_params = [by_name[n] for n in order]
        body = op.get("requestBody")
        if body is not None:
            body = self.resolve(body, where + ".requestBody")
            content = body.get("content") or {}
            o.has_body = True
            if "application/json" in content:
                o.json_body = self.schema_type(content["application/json"].get("schema"),
                                               name + "JSONBody", where + ".requestBody")
        for code, resp in (op.get("responses") or {}).items():
            resp = self.resolve(resp, f"{where}.responses.{code}")
            content = resp.get("content") or {}
            json_types = [m for m in content if "json" in m]
            if not json_types:
                continue
            t = self.schema_type(content[json_types[0]].get("schema"), f"{name}{code}JSON",
                                 f"{where}.responses.{code}")
            if str(code) == "default":
                o.default = t
            else:
                o.answers.append((int(code), t))
        o.answers.sort(key=lambda a: a[0])
        return o


def read(doc, qualifier=""):
    r = Reader(doc, qualifier)
    for name in (r.components.get("schemas") or {}):
        r.named_schema(name)
    for path, item in (doc.get("paths") or {}).items():
        for method in HTTP_METHODS:
            if method in item:
                r.model.operations.append(r.operation(path, method, item, item[method]))
    names = [o.name for o in r.model.operations]
    if len(set(names)) != len(names):
        raise SpecError("operationId used twice")
    r.model.operations.sort(key=lambda o: o.name)
    return r.model
