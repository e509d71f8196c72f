"""Checks of the document reader that the generated code cannot show: names, and refusals."""

import unittest

import model


def doc(paths=None, schemas=None):
    return {"openapi": "3.0.0", "paths": paths or {}, "components": {"schemas": schemas or {}}}


def get(parameters=None, path="/x", responses=None):
    return {path: {"get": {"operationId": "getX", "parameters": parameters or [], "responses": responses or {}}}}


class ModelTest(unittest.TestCase):
    def test_names(self):
        for wire, name in [("show_hidden", "ShowHidden"), ("If-None-Match", "IfNoneMatch"),
                           ("storageClass", "StorageClass"), ("meta_range_id", "MetaRangeId"), ("1st", "N1st")]:
            self.assertEqual(model.pascal(wire), name)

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

    def test_refuses_what_it_cannot_write(self):
        cases = [
            doc(schemas={"A": {"allOf": [{"type": "object"}]}}),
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


if __name__ == "__main__":
    unittest.main()
