#!/usr/bin/python3
"""Writes a C++ source that holds an OpenAPI document (YAML) as JSON text, for the server that serves
the document and the request validator that reads it."""

import argparse
import json

import yaml


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--spec", required=True)
    ap.add_argument("--header", required=True, help="include path of the header declaring the function")
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--function", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    with open(a.spec, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    # YAML reads unquoted status codes as integers; JSON keys are texts either way.
    text = json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    delimiter = "SPEC"
    while ")" + delimiter + '"' in text:
        delimiter += "_"
    with open(a.out, "w", encoding="utf-8") as f:
        f.write(f'// Generated from {a.spec} by tools/apigen/spec_json.py. Do not edit.\n'
                f'#include "{a.header}"\n\n'
                f'namespace {a.namespace} {{\n\n'
                f'std::string_view {a.function}() {{\n'
                f'  static constexpr char kDocument[] = R"{delimiter}({text}){delimiter}";\n'
                f'  return {{kDocument, sizeof kDocument - 1}};\n'
                f'}}\n\n'
                f'}}  // namespace {a.namespace}\n')


if __name__ == "__main__":
    main()
