#!/usr/bin/env python3
"""Checks the Signature Version 4 of one recorded request, from the published algorithm and
nothing but hashlib and hmac, so that a fault shared by the signer and its own tests cannot hide.
The signature is the Authorization header's, or, in a pre-signed URL, the X-Amz-Signature query
parameter's. Input: a JSON file {method, target, headers: [[name, value]...], body, access_key,
secret, region, service}. Prints "ok", or what does not match."""
import hashlib
import hmac
import json
import sys
import urllib.parse


def quote(s):
    return urllib.parse.quote(s, safe="-_.~")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        req = json.load(f)
    headers = {}
    for name, value in req["headers"]:
        headers.setdefault(name.lower(), []).append(" ".join(value.strip().split()))
    path, _, query = req["target"].partition("?")
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    params = dict(pairs)
    if "X-Amz-Signature" in params:
        if params.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
            return "no AWS4-HMAC-SHA256 algorithm"
        credential, signed_names = params["X-Amz-Credential"], params["X-Amz-SignedHeaders"]
        signature, amz_date = params["X-Amz-Signature"], params["X-Amz-Date"]
        pairs = [(k, v) for k, v in pairs if k != "X-Amz-Signature"]
        payload = "UNSIGNED-PAYLOAD"
    else:
        algo, _, rest = headers.get("authorization", [""])[0].partition(" ")
        if algo != "AWS4-HMAC-SHA256":
            return "no AWS4-HMAC-SHA256 authorization: " + algo
        fields = dict(part.strip().split("=", 1) for part in rest.split(","))
        credential, signed_names, signature = fields["Credential"], fields["SignedHeaders"], fields["Signature"]
        amz_date = headers["x-amz-date"][0]
        payload = hashlib.sha256(req["body"].encode()).hexdigest()
        sent = headers.get("x-amz-content-sha256", [payload])[0]
        if sent not in (payload, "UNSIGNED-PAYLOAD"):
            return "x-amz-content-sha256 is not the body's digest"
        payload = sent
    key_id, date, region, service, term = credential.split("/")
    if key_id != req["access_key"] or region != req["region"] or service != req["service"] or term != "aws4_request":
        return "credential scope " + credential
    signed = signed_names.split(";")
    if "host" not in signed:
        return "host is not signed"
    canonical_query = "&".join(quote(k) + "=" + quote(v) for k, v in sorted(pairs))
    canonical_headers = "".join(h + ":" + ",".join(headers.get(h, [])) + "\n" for h in signed)
    canonical = "\n".join([req["method"], path, canonical_query, canonical_headers, signed_names, payload])
    scope = "/".join([date, region, service, term])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + req["secret"]).encode()
    for part in (date, region, service, term):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    want = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if want != signature:
        return "signature " + signature + ", expected " + want
    return "ok"


if __name__ == "__main__":
    print(main())
