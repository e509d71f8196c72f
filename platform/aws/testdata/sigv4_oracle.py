#!/usr/bin/env python3
"""Checks the Signature Version 4 Authorization header of one recorded request, from the published
algorithm and nothing but hashlib and hmac, so that a fault shared by the signer and its own tests
cannot hide. Input: a JSON file {method, target, headers: [[name, value]...], body, access_key,
secret, region, service}. Prints "ok", or what does not match."""
import hashlib
import hmac
import json
import sys
import urllib.parse


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        req = json.load(f)
    headers = {}
    for name, value in req["headers"]:
        headers.setdefault(name.lower(), []).append(" ".join(value.strip().split()))
    auth = headers.get("authorization", [""])[0]
    algo, _, rest = auth.partition(" ")
    if algo != "AWS4-HMAC-SHA256":
        return "no AWS4-HMAC-SHA256 authorization: " + algo
    fields = dict(part.strip().split("=", 1) for part in rest.split(","))
    key_id, date, region, service, term = fields["Credential"].split("/")
    if key_id != req["access_key"] or region != req["region"] or service != req["service"] or term != "aws4_request":
        return "credential scope " + fields["Credential"]
    signed = fields["SignedHeaders"].split(";")
    for required in ("host", "x-amz-date"):
        if required not in signed:
            return "header not signed: " + required
    path, _, query = req["target"].partition("?")
    pairs = sorted(urllib.parse.parse_qsl(query, keep_blank_values=True))
    canonical_query = "&".join(
        urllib.parse.quote(k, safe="-_.~") + "=" + urllib.parse.quote(v, safe="-_.~") for k, v in pairs)
    canonical_headers = "".join(h + ":" + ",".join(headers[h]) + "\n" for h in signed)
    payload = hashlib.sha256(req["body"].encode()).hexdigest()
    canonical = "\n".join([req["method"], path, canonical_query, canonical_headers, fields["SignedHeaders"], payload])
    amz_date = headers["x-amz-date"][0]
    scope = "/".join([date, region, service, term])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + req["secret"]).encode()
    for part in (date, region, service, term):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    want = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if want != fields["Signature"]:
        return "signature " + fields["Signature"] + ", expected " + want
    return "ok"


if __name__ == "__main__":
    print(main())
