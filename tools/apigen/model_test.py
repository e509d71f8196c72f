"""Checks of the document reader and the server emitter that the generated code cannot show:
names, orders, and refusals."""

import unittest

import model
import server


def doc(paths=None, schemas=None):
    return {"openapi": "3.0.0", "paths": paths or {}, "components": {"schemas": schemas or {}}}


def get(parameters=None, path="/x", responses=None):
    return {path: {"get": {"operationId": "getX", "parameters": parameters or [], "responses": responses or {}}}}


class ModelTest(unittest.TestCase):
    def test_names(self):
        for wire, name in [("show_hidden", "ShowHidden"), ("If-None-Match", "IfNoneMatch"),
                           ("storageClass", "StorageClass"), ("meta_range_id", "MetaRangeId"), ("1st", "N1st")]:
            self.assertEqual(model.pascal(wire), name)

    def test_a_key_given_twice_is_refused(self):
        text = "paths:\n  /x:\n    get: {operationId: a}\n  /x:\n    post: {operationId: b}\n"
        with self.assertRaisesRegex(model.SpecError, "line 4: key '/x' given twice"):
            model.load(text)
        self.assertEqual(model.load("a: {b: 1}\nc: 2\n"), {"a": {"b": 1}, "c": 2})

    def test_inline_maps_are_named_after_their_record_and_field(self):
        m = model.read(doc(schemas={"Commit": {"type": "object", "properties": {
            "metadata": {"type": "object", "additionalProperties": {"type": "string"}}}}}))
        self.assertIsInstance(m.types["Commit_Metadata"], model.MapRecord)
        self.assertLess(list(m.types).index("Commit_Metadata"), list(m.types).index("Commit"))

    def test_operations_sort_codes_and_keep_parameter_order(self):
        m = model.read(doc(paths=get(
            parameters=[{"in": "query", "name": "b", "schema": {"type": "string"}},
                        {"in": "query", "name": "a", "schema": {"type": "string"}}],
            responses={"404": {"description": "", "content": {"application/json": {"schema": {"type": "string"}}}},
                       200: {"description": "", "content": {"application/json": {"schema": {"type": "string"}}}}})))
        op = m.operations[0]
        self.assertEqual([p.name for p in op.params], ["b", "a"])
        self.assertEqual([c for c, _ in op.answers], [200, 404])
        self.assertIsNone(op.default)

    def test_all_of_embeds_a_record_before_its_own_members(self):
        m = model.read(doc(schemas={
            "Item": {"type": "object", "required": ["a"], "properties": {"a": {"type": "string"}}},
            "State": {"allOf": [{"$ref": "#/components/schemas/Item"},
                                {"type": "object", "required": ["s"], "properties": {"s": {"type": "string"}}}]}}))
        fields = m.types["State"].fields
        self.assertEqual([(f.name, f.embedded, f.required) for f in fields], [("Item", True, True), ("S", False, True)])

    def test_free_form_objects_are_maps_of_any_json(self):
        m = model.read(doc(schemas={"P": {"type": "object", "required": ["f"], "properties": {
            "f": {"type": "object", "additionalProperties": True}, "g": {"type": "object", "additionalProperties": {}}}}}))
        f, g = m.types["P"].fields
        self.assertEqual(f.cpp, "std::optional<std::map<std::string, apiruntime::AnyJSON>>",
                         "required, yet null until set")
        self.assertEqual(g.type.kind, "freemap")
        self.assertEqual(list(m.types), ["P"], "no record of its own")

    def test_refuses_what_it_cannot_write(self):
        cases = [
            doc(schemas={"A": {"allOf": [{"$ref": "#/components/schemas/S"}]}, "S": {"type": "string"}}),
            doc(schemas={"A": {"allOf": [{"type": "object", "additionalProperties": {"type": "string"}}]}}),
            doc(schemas={"A": {"type": "object", "properties": {"a": {"allOf": [{"type": "object"}]}}}}),
            doc(schemas={"A": {"type": "object", "properties": {"a": {"type": "string"}},
                               "additionalProperties": {"type": "string"}}}),
            doc(schemas={"A": {"type": "object", "properties": {"a": {"$ref": "#/components/schemas/A"}}}}),
            doc(paths=get(parameters=[{"in": "query", "name": "q", "style": "deepObject",
                                       "schema": {"type": "string"}}])),
            doc(paths=get(parameters=[{"in": "cookie", "name": "c", "schema": {"type": "string"}}])),
            doc(paths=get(path="/x/{id}")),
            doc(paths={"/x": {"get": {"responses": {}}}}),
        ]
        for d in cases:
            with self.assertRaises(model.SpecError):
                model.read(d)


class ClientPartsTest(unittest.TestCase):
    def test_each_record_and_operation_is_written_once_over_the_parts(self):
        import apigen
        schemas = {n: {"type": "object", "properties": {"a": {"type": "string"}}} for n in "ABCDE"}
        paths = {f"/{n}": {"get": {"operationId": f"get{n}", "responses": {}}} for n in "VWXYZ"}
        m = model.read(doc(paths=paths, schemas=schemas))
        files = apigen.generate(m, "client", "ns", "dir", "p", "p.yaml", 64, client_parts=3)
        self.assertEqual(sorted(n for n in files if n.endswith(".cc")),
                         ["p_client_0.cc", "p_client_1.cc", "p_client_2.cc",
                          "p_records_0.cc", "p_records_1.cc", "p_records_2.cc"])
        text = "".join(files.values())
        for n in "ABCDE":
            self.assertEqual(text.count(f"void to_json(apiruntime::Json& j, const {n}& v) {{"), 1, n)
        for n in "VWXYZ":
            self.assertEqual(text.count(f"Result<Get{n}Response> ParseGet{n}Response(apiruntime::ResponsePtr rsp) {{"),
                             1, n)


class ServerTest(unittest.TestCase):
    def test_routes_are_registered_by_path_then_method(self):
        op = {"responses": {}}
        m = model.read(doc(paths={
            "/b": {"get": dict(op, operationId="listB")},
            "/a/{x}": {"parameters": [{"in": "path", "name": "x", "schema": {"type": "string"}}],
                       "get": dict(op, operationId="getA"), "delete": dict(op, operationId="deleteA")},
            "/a": {"post": dict(op, operationId="createA"), "get": dict(op, operationId="listA")},
        }))
        self.assertEqual([(o.method, o.path) for o in server.routes(m)],
                         [("GET", "/a"), ("POST", "/a"), ("DELETE", "/a/{x}"), ("GET", "/a/{x}"), ("GET", "/b")])

    def test_a_path_parameter_never_takes_the_name_of_a_local(self):
        m = model.read(doc(paths={"/x/{body}": {"put": {
            "operationId": "putX", "parameters": [{"in": "path", "name": "body", "schema": {"type": "string"}}],
            "requestBody": {"content": {"application/json": {"schema": {"type": "string"}}}}, "responses": {}}}}))
        e = server.ServerEmitter(m, "ns", "dir", "x", "x.yaml", 64)
        self.assertIn("const std::string& body_", e.header())
        self.assertIn("handler_->PutX(w2, r2, *body, *body_)", e.binding_source())

    def test_refuses_what_it_cannot_bind(self):
        string = {"type": "string"}
        cases = [
            doc(paths=get(parameters=[{"in": "header", "name": "X-Mode", "schema": string}])),
            doc(paths=get(path="/x/{id}.txt", parameters=[{"in": "path", "name": "id", "schema": string}])),
            doc(paths={"/x": {"put": {"operationId": "putX", "responses": {}, "requestBody": {
                "content": {"application/octet-stream": {"schema": string}}}}}}),
        ]
        for d in cases:
            with self.assertRaises(model.SpecError):
                server.check(model.read(d))


if __name__ == "__main__":
    unittest.main()
