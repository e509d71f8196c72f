#!/usr/bin/env python3
"""Independent reference for Azure Shared Key and SAS signatures, written from the published
formats with nothing but the standard library. Reads a JSON list of cases on standard input and
writes one signature per case, a line each."""
import base64
import hashlib
import hmac
import json
import sys


def sign(key_b64, text):
    key = base64.b64decode(key_b64)
    return base64.b64encode(hmac.new(key, text.encode("utf-8"), hashlib.sha256).digest()).decode()


def shared_key(case):
    headers = {}
    for name, value in case["headers"]:
        headers.setdefault(name.lower(), []).append(value.strip())
    get = lambda name: ",".join(headers.get(name, []))
    length = get("content-length")
    lines = [case["method"], get("content-encoding"), get("content-language"), "" if length == "0" else length,
             get("content-md5"), get("content-type"), get("date"), get("if-modified-since"), get("if-match"),
             get("if-none-match"), get("if-unmodified-since"), get("range")]
    canonical_headers = "".join(
        "%s:%s\n" % (name, ",".join(values)) for name, values in sorted(headers.items()) if name.startswith("x-ms-"))
    resource = "/" + case["account"] + (case["path"] or "/")
    query = {}
    for name, value in case["query"]:
        query.setdefault(name.lower(), []).append(value)
    for name in sorted(query):
        resource += "\n%s:%s" % (name, ",".join(sorted(query[name])))
    text = "\n".join(lines) + "\n" + canonical_headers + resource
    return sign(case["key"], text)


def sas(case):
    v = case["values"]
    resource = "/blob/%s/%s/%s" % (case["account"], v["container"], v["blob"])
    sr = "bs" if v.get("snapshot") else "b"
    head = [v["permissions"], "", v["expiry"], resource]
    tail = [v["protocol"], v["version"], sr, v.get("snapshot", ""), "", "", v.get("rscd", ""), "", "", ""]
    if "delegation" in case:
        d = case["delegation"]
        fields = head + [d["oid"], d["tid"], d["start"], d["expiry"], d["service"], d["version"], "", "", "", ""] + tail
        return sign(d["value"], "\n".join(fields))
    return sign(case["key"], "\n".join(head + ["", ""] + tail))


def main():
    for case in json.load(sys.stdin):
        print(shared_key(case) if case["kind"] == "sharedkey" else sas(case))


if __name__ == "__main__":
    main()
