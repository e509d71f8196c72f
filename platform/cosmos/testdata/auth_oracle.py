#!/usr/bin/python3
"""Computes Cosmos DB master-key Authorization headers from the published algorithm, apart from
the C++ code it checks. Reads one case per line on standard input, tab-separated: key, verb,
resource type, resource link, date. Writes one header value per line."""

import base64
import hashlib
import hmac
import sys
import urllib.parse

for line in sys.stdin.read().splitlines():
    key, verb, resource_type, link, date = line.split("\t")
    text = f"{verb.lower()}\n{resource_type.lower()}\n{link}\n{date.lower()}\n\n"
    digest = hmac.new(base64.b64decode(key), text.encode(), hashlib.sha256).digest()
    sig = base64.b64encode(digest).decode()
    print(urllib.parse.quote(f"type=master&ver=1.0&sig={sig}", safe=""))
