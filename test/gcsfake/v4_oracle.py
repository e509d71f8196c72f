#!/usr/bin/python3
"""Computes a V4 signed URL of Google Cloud Storage from the published algorithm, independently of
our C++ signer, with hashlib and the cryptography module. Takes a JSON list of requests as its
argument, each {"credentials": <service-account key JSON>, "bucket", "object", "method",
"timestamp": "YYYYMMDDTHHMMSSZ", "expires": seconds, "host", "scheme", "query": [[name, value], ...]},
and prints one URL a line, in order."""

import hashlib
import json
import sys
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def enc(s, safe=""):
    return urllib.parse.quote(s, safe="-_.~" + safe)


def sign(req):
    creds = req["credentials"]
    key = serialization.load_pem_private_key(creds["private_key"].encode(), password=None)
    scope = "%s/auto/storage/goog4_request" % req["timestamp"][:8]
    path = "/" + enc(req["bucket"]) + ("/" + enc(req["object"], "/") if req["object"] else "")
    query = [("X-Goog-Algorithm", "GOOG4-RSA-SHA256"),
             ("X-Goog-Credential", "%s/%s" % (creds["client_email"], scope)),
             ("X-Goog-Date", req["timestamp"]),
             ("X-Goog-Expires", str(req["expires"])),
             ("X-Goog-SignedHeaders", "host")] + [tuple(p) for p in req.get("query", [])]
    canonical_query = "&".join("%s=%s" % (enc(k), enc(v)) for k, v in sorted(query))
    canonical_request = "\n".join([req["method"], path, canonical_query, "host:%s\n" % req["host"], "host",
                                   "UNSIGNED-PAYLOAD"])
    string_to_sign = "\n".join(["GOOG4-RSA-SHA256", req["timestamp"], scope,
                                hashlib.sha256(canonical_request.encode()).hexdigest()])
    signature = key.sign(string_to_sign.encode(), padding.PKCS1v15(), hashes.SHA256()).hex()
    return "%s://%s%s?%s&X-Goog-Signature=%s" % (req["scheme"], req["host"], path, canonical_query, signature)


def main():
    for req in json.loads(sys.argv[1]):
        print(sign(req))


if __name__ == "__main__":
    main()
