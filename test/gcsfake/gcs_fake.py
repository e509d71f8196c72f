#!/usr/bin/python3
"""A loopback Google Cloud Storage server for the tests of our GCS client and adapter.

It speaks the parts of the public JSON API that the adapter uses, as the API's documentation
describes them, and checks what a real service checks:

  GET    /storage/v1/b/B/o/O                  object resource; ?alt=media the bytes (Range honoured)
  DELETE /storage/v1/b/B/o/O
  GET    /storage/v1/b/B/o                    list: prefix, delimiter, startOffset, pageToken, maxResults
  POST   /upload/storage/v1/b/B/o             uploadType=media, multipart, or resumable (session + chunks)
  POST   /storage/v1/b/B/o/O/rewriteTo/b/D/o/P   copy, in several calls for large objects
  POST   /storage/v1/b/B/o/O/compose          at most 32 sources
  POST   /token                               OAuth2 JWT-bearer grant for its own service account
  GET    /B/O, PUT /B/O                       V4 signed URLs (GOOG4-RSA-SHA256), verified
  GET    /_fake/credentials                   the service-account JSON whose key it trusts
  POST   /_fake/seed                          many part objects at once (tests only)
  POST   /_fake/config                        {"anonymous", "fault_rate", "drop_rate", "drop_next", "cut_next",
                                               "short_writes"}
  GET    /computeMetadata/v1/instance/service-accounts/default/{email,token}   a host's metadata server
  POST   /v1/projects/-/serviceAccounts/E:signBlob   the IAM credentials service, signing with its key

Every JSON API call needs a bearer token that /token or the metadata server issued; in anonymous
mode (an emulator's) a request without one is served too, a wrong one still refused.

Faults, for tests of retries: a share (fault_rate) of storage requests is answered 503 or 429
without being served; a share (drop_rate), and the next drop_next, are served and their
connections then closed unanswered; the next cut_next reads of object data send half the bytes
and then close the connection;
with short_writes a resumable session keeps only part of a chunk larger than 256 KiB (the final
one too) and answers 308 with what it holds. Customer-supplied encryption keys
(x-goog-encryption-*) are held as their SHA-256 and enforced on reads, copies and compositions.
The signing key is made at start-up; nothing secret is stored in the repository.

Usage: gcs_fake.py [--port N] [--page-size N] [--anonymous] [--fault-rate F] [--drop-rate F]
[--short-writes]. Prints "listening on PORT" once it serves.
"""

import argparse
import base64
import binascii
import bisect
import datetime
import hashlib
import json
import random
import re
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

SCOPE_PREFIX = "https://www.googleapis.com/auth/devstorage"
CLIENT_EMAIL = "vexmor-test@fake-project.iam.gserviceaccount.com"
MAX_COMPOSE_SOURCES = 32
MAX_SIGNED_EXPIRY = 7 * 24 * 3600
RESUMABLE_GRANULE = 256 * 1024
REWRITE_CHUNK = 1024 * 1024


class ApiError(Exception):
    def __init__(self, code, message, reason="invalid"):
        super().__init__(message)
        self.code = code
        self.message = message
        self.reason = reason


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC32C_TABLE = _crc32c_table()


def crc32c(data):
    """CRC-32C (Castagnoli), the checksum the service reports for every object."""
    c = 0xFFFFFFFF
    table = CRC32C_TABLE
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def b64(data):
    return base64.b64encode(data).decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def uri_encode(s, keep_slash):
    safe = "-_.~" + ("/" if keep_slash else "")
    return urllib.parse.quote(s, safe=safe)


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.objects = {}  # (bucket, name) -> dict
        self.names = {}  # bucket -> sorted list of its object names
        self.sessions = {}  # upload id -> dict
        self.finished = {}  # upload id -> the object it stored
        self.rewrites = {}  # token -> (source key, destination args)
        self.tokens = set()
        self.generation = int(time.time() * 1000000)

    def put(self, obj):
        key = (obj["bucket"], obj["name"])
        if key not in self.objects:
            bisect.insort(self.names.setdefault(obj["bucket"], []), obj["name"])
        self.objects[key] = obj

    def remove(self, bucket, name):
        obj = self.objects.pop((bucket, name), None)
        if obj is not None:
            names = self.names[bucket]
            del names[bisect.bisect_left(names, name)]
        return obj

    def next_generation(self):
        self.generation += 1
        return self.generation


class State:
    def __init__(self, page_size):
        self.store = Store()
        self.page_size = page_size
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.key_id = secrets.token_hex(20)
        self.base = ""
        self.anonymous = False
        self.fault_rate = 0.0
        self.drop_rate = 0.0
        self.drop_next = 0
        self.cut_next = 0
        self.short_writes = False

    def credentials(self):
        pem = self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()).decode()
        return {
            "type": "service_account",
            "project_id": "fake-project",
            "private_key_id": self.key_id,
            "private_key": pem,
            "client_email": CLIENT_EMAIL,
            "client_id": "1",
            "token_uri": self.base + "/token",
        }

    def verify_rs256(self, signed, signature):
        try:
            self.key.public_key().verify(signature, signed, padding.PKCS1v15(), hashes.SHA256())
            return True
        except InvalidSignature:
            return False


def object_resource(obj, with_hashes=True):
    res = {
        "kind": "storage#object",
        "id": "%s/%s/%d" % (obj["bucket"], obj["name"], obj["generation"]),
        "name": obj["name"],
        "bucket": obj["bucket"],
        "generation": str(obj["generation"]),
        "metageneration": "1",
        "contentType": obj.get("contentType", "application/octet-stream"),
        "size": str(len(obj["data"])),
        "etag": obj["etag"],
        "timeCreated": rfc3339(obj["created"]),
        "updated": rfc3339(obj["updated"]),
        "storageClass": "STANDARD",
    }
    if "crc32c" not in obj:  # computed once, when first shown
        obj["crc32c"] = b64(crc32c(obj["data"]).to_bytes(4, "big"))
    res["crc32c"] = obj["crc32c"]
    if obj.get("md5") is not None and with_hashes:
        res["md5Hash"] = b64(obj["md5"])
    if obj.get("componentCount"):
        res["componentCount"] = obj["componentCount"]
    if obj.get("csek"):
        res["customerEncryption"] = {"encryptionAlgorithm": "AES256", "keySha256": b64(obj["csek"])}
    if obj.get("kms"):
        res["kmsKeyName"] = obj["kms"]
    if obj.get("metadata"):
        res["metadata"] = obj["metadata"]
    if obj.get("contexts") is not None:
        res["contexts"] = {"custom": {k: {"value": v, "createTime": rfc3339(obj["created"]),
                                          "updateTime": rfc3339(obj["created"])}
                                      for k, v in obj["contexts"].items()}}
    return res


def customer_key(headers, prefix="x-goog-encryption-"):
    """The SHA-256 of the customer-supplied key the request carries, or None."""
    algorithm = headers.get(prefix + "algorithm")
    key = headers.get(prefix + "key")
    digest = headers.get(prefix + "key-sha256")
    if algorithm is None and key is None and digest is None:
        return None
    if algorithm != "AES256":
        raise ApiError(400, "Missing or invalid encryption algorithm", "customerEncryptionAlgorithmIsInvalid")
    try:
        raw = base64.b64decode(key or "", validate=True)
        given = base64.b64decode(digest or "", validate=True)
    except binascii.Error:
        raise ApiError(400, "Encryption key is not valid base64", "customerEncryptionKeyFormatIsInvalid")
    if len(raw) != 32:
        raise ApiError(400, "Missing an encryption key, or it is not base64 encoded, or it does not meet the "
                       "required length of the encryption algorithm.", "customerEncryptionKeyFormatIsInvalid")
    if hashlib.sha256(raw).digest() != given:
        raise ApiError(400, "The provided encryption key does not match the key SHA256.",
                       "customerEncryptionKeySha256IsInvalid")
    return given


def custom_contexts(meta):
    """The custom contexts of an object resource, key to value; None when it has no contexts."""
    if "contexts" not in meta:
        return None
    return {k: v.get("value", "") for k, v in (meta["contexts"].get("custom") or {}).items()}


def item_fields(fields):
    """The object fields that a partial-response selection "items(a,b),prefixes,..." keeps, or None
    for all of them."""
    if not fields or "items(" not in fields:
        return None
    inner = fields[fields.index("items(") + 6:]
    return set(inner[:inner.index(")")].split(","))


def glob_regex(glob):
    """The regular expression of a listing's matchGlob: "**" any characters, "*" and "?" any but
    "/", [...] a class ([!...] its complement), {a,b} either alternative."""
    out, i = [], 0
    while i < len(glob):
        c = glob[i]
        if glob.startswith("**/", i):
            out.append("(?:.*/)?")
            i += 3
            continue
        if glob.startswith("**", i):
            out.append(".*")
            i += 2
            continue
        if c == "*":
            out.append("[^/]*")
        elif c == "?":
            out.append("[^/]")
        elif c == "[":
            close = glob.find("]", i + 2)
            if close < 0:
                raise ApiError(400, "The glob pattern is not valid", "invalid")
            body = glob[i + 1:close]
            if body.startswith("!"):
                body = "^" + body[1:]
            out.append("[" + body.replace("\\", "\\\\") + "]")
            i = close + 1
            continue
        elif c == "{":
            close = glob.find("}", i)
            if close < 0:
                raise ApiError(400, "The glob pattern is not valid", "invalid")
            out.append("(?:" + "|".join(re.escape(a) for a in glob[i + 1:close].split(",")) + ")")
            i = close + 1
            continue
        else:
            out.append(re.escape(c))
        i += 1
    try:
        return re.compile("".join(out), re.DOTALL)
    except re.error:
        raise ApiError(400, "The glob pattern is not valid", "invalid")


def check_read_key(obj, key_sha):
    if obj.get("csek") and key_sha is None:
        raise ApiError(400, "The target object is encrypted by a customer-supplied encryption key.",
                       "resourceIsEncryptedWithCustomerEncryptionKey")
    if not obj.get("csek") and key_sha is not None:
        raise ApiError(400, "The target object is not encrypted by a customer-supplied encryption key.",
                       "resourceNotEncryptedWithCustomerEncryptionKey")
    if obj.get("csek") and key_sha != obj["csek"]:
        raise ApiError(412, "The provided encryption key is incorrect.", "customerEncryptionKeyIsIncorrect")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in separate writes: without this a kept connection waits for the
    # peer's delayed acknowledgement between them.
    disable_nagle_algorithm = True
    server_version = "gcs-fake"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s\n" % (fmt % args))

    # ---- plumbing ----

    @property
    def state(self):
        return self.server.state

    def body(self):
        if getattr(self, "_body", None) is not None:
            return self._body
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
        else:
            data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self._body = data
        return data

    def send(self, code, body=b"", headers=None, content_type=None):
        if getattr(self, "_drop", False):
            # Served, but the answer never arrives: the client cannot tell whether it took effect.
            self.close_connection = True
            return
        cut = False
        if code in (200, 206) and isinstance(body, bytes) and len(body) > 1 and content_type != "application/json":
            with self.state.store.lock:
                cut = self.state.cut_next > 0 and self.command == "GET" and "alt=media" in self.path
                self.state.cut_next -= 1 if cut else 0
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            content_type = content_type or "application/json; charset=UTF-8"
        self.send_response(code)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut:
            # The connection breaks halfway through the body.
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_error_json(self, err):
        self.send(err.code, {"error": {"code": err.code, "message": err.message,
                                       "errors": [{"message": err.message, "domain": "global",
                                                   "reason": err.reason}]}})

    def lower_headers(self):
        return {k.lower(): v for k, v in self.headers.items()}

    def require_token(self):
        auth = self.headers.get("Authorization", "")
        if self.state.anonymous and not auth:
            return
        if not auth.startswith("Bearer ") or auth[7:] not in self.state.store.tokens:
            raise ApiError(401, "Invalid Credentials", "authError")

    def dispatch(self):
        self._body = None
        self._drop = False
        url = urllib.parse.urlsplit(self.path)
        self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        raw_segments = url.path.split("/")[1:]
        try:
            segments = [urllib.parse.unquote(s) for s in raw_segments]
            if url.path == "/token" and self.command == "POST":
                return self.token()
            if url.path == "/_fake/credentials":
                return self.send(200, self.state.credentials())
            if url.path == "/_fake/seed" and self.command == "POST":
                return self.seed()
            if url.path == "/_fake/config" and self.command == "POST":
                return self.configure()
            if segments[:2] == ["computeMetadata", "v1"]:
                return self.metadata(segments[2:])
            if segments[:3] == ["v1", "projects", "-"] and self.command == "POST":
                return self.sign_blob(segments[3:])
            if segments[:2] == ["storage", "v1"] or segments[:3] == ["upload", "storage", "v1"]:
                self.body()
                roll = random.random()
                if roll < self.state.fault_rate:
                    code = 503 if roll < self.state.fault_rate / 2 else 429
                    raise ApiError(code, "Backend Error" if code == 503 else "Rate limit exceeded",
                                   "backendError" if code == 503 else "rateLimitExceeded")
                with self.state.store.lock:
                    self._drop = self.state.drop_next > 0 or random.random() < self.state.drop_rate
                    self.state.drop_next = max(0, self.state.drop_next - 1)
                # A resumable session's URI is its own credential, as at the service.
                if not (self.command == "PUT" and self.q("upload_id")):
                    self.require_token()
                return self.json_api(segments)
            if len(segments) >= 2 and segments[0] and self.command in ("GET", "PUT", "HEAD"):
                return self.signed(url, raw_segments)
            raise ApiError(404, "Not Found", "notFound")
        except ApiError as err:
            self.body()
            self.send_error_json(err)
        except (ValueError, KeyError, TypeError) as err:
            # Malformed input is the client's fault and answered as such, never a dropped handler.
            self.body()
            self.send_error_json(ApiError(400, "Invalid request: %s" % err))

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = dispatch

    def q(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def seed(self):
        """Stores count objects "<prefix>.part_00001"... at once (each holding its number), for tests of
        uploads with thousands of parts that would otherwise take as many uploads."""
        request = json.loads(self.body())
        for i in range(1, int(request["count"]) + 1):
            self.store_object(request["bucket"], "%s.part_%05d" % (request["prefix"], i), str(i).encode(), None, None)
        return self.send(204)

    def configure(self):
        config = json.loads(self.body() or b"{}")
        state = self.state
        state.anonymous = bool(config.get("anonymous", state.anonymous))
        state.fault_rate = float(config.get("fault_rate", state.fault_rate))
        state.drop_rate = float(config.get("drop_rate", state.drop_rate))
        state.short_writes = bool(config.get("short_writes", state.short_writes))
        state.drop_next = int(config.get("drop_next", state.drop_next))
        state.cut_next = int(config.get("cut_next", state.cut_next))
        return self.send(204)

    def issue_token(self):
        token = "ya29." + secrets.token_urlsafe(32)
        with self.state.store.lock:
            self.state.store.tokens.add(token)
        return token

    # ---- a Google host's metadata server and the IAM credentials service ----

    def metadata(self, path):
        if self.headers.get("Metadata-Flavor") != "Google":
            return self.send(403, b"Missing Metadata-Flavor:Google header.", content_type="text/html")
        headers = {"Metadata-Flavor": "Google"}
        if path == ["instance", "service-accounts", "default", "email"]:
            return self.send(200, CLIENT_EMAIL.encode(), headers, "application/text")
        if path == ["instance", "service-accounts", "default", "token"]:
            scopes = self.q("scopes", SCOPE_PREFIX)
            if not all(s.startswith(SCOPE_PREFIX) or s.endswith("cloud-platform") for s in scopes.split(",")):
                return self.send(400, b"bad scopes", headers, "text/plain")
            return self.send(200, {"access_token": self.issue_token(), "expires_in": 3599, "token_type": "Bearer"},
                             headers)
        return self.send(404, b"not found", headers, "text/html")

    def sign_blob(self, path):
        # path: ["serviceAccounts", "<email>:signBlob"]
        if len(path) != 2 or path[0] != "serviceAccounts" or not path[1].endswith(":signBlob"):
            raise ApiError(404, "Not Found", "notFound")
        self.body()
        self.require_token()
        if path[1][:-len(":signBlob")] != CLIENT_EMAIL:
            raise ApiError(403, "Permission 'iam.serviceAccounts.signBlob' denied", "forbidden")
        try:
            payload = base64.b64decode(json.loads(self.body())["payload"], validate=True)
        except (ValueError, KeyError, TypeError, binascii.Error):
            raise ApiError(400, "Invalid payload", "invalid")
        signature = self.state.key.sign(payload, padding.PKCS1v15(), hashes.SHA256())
        return self.send(200, {"keyId": self.state.key_id, "signedBlob": b64(signature)})

    # ---- OAuth2 ----

    def token(self):
        form = urllib.parse.parse_qs(self.body().decode())
        if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"]:
            return self.send(400, {"error": "unsupported_grant_type"})
        try:
            header_b64, claims_b64, sig_b64 = form.get("assertion", [""])[0].split(".")
            header = json.loads(b64url_decode(header_b64))
            claims = json.loads(b64url_decode(claims_b64))
            signature = b64url_decode(sig_b64)
        except (ValueError, binascii.Error):
            return self.send(400, {"error": "invalid_grant", "error_description": "malformed assertion"})
        now = time.time()
        problems = []
        if header.get("alg") != "RS256" or header.get("typ") != "JWT":
            problems.append("header")
        if header.get("kid") != self.state.key_id:
            problems.append("kid")
        if claims.get("iss") != CLIENT_EMAIL:
            problems.append("iss")
        if claims.get("aud") != self.state.base + "/token":
            problems.append("aud")
        if not str(claims.get("scope", "")).startswith(SCOPE_PREFIX):
            problems.append("scope")
        if not (claims.get("iat", 0) - 300 <= now <= claims.get("exp", 0)) or claims["exp"] - claims["iat"] > 3600:
            problems.append("time")
        if not self.state.verify_rs256((header_b64 + "." + claims_b64).encode(), signature):
            problems.append("signature")
        if problems:
            return self.send(400, {"error": "invalid_grant", "error_description": "bad " + ",".join(problems)})
        return self.send(200, {"access_token": self.issue_token(), "expires_in": 3599, "token_type": "Bearer"})

    # ---- JSON API ----

    def json_api(self, seg):
        upload = seg[0] == "upload"
        if upload:
            seg = seg[1:]
        # seg: storage v1 b B o [O [rewriteTo b D o P | compose]]
        if len(seg) < 5 or seg[2] != "b" or seg[4] != "o":
            raise ApiError(404, "Not Found", "notFound")
        bucket = seg[3]
        rest = seg[5:]
        if upload:
            return self.upload(bucket)
        if not rest:
            if self.command == "GET":
                return self.list(bucket)
            raise ApiError(405, "Method not allowed")
        if len(rest) == 6 and rest[1] == "rewriteTo" and self.command == "POST":
            return self.rewrite(bucket, rest[0], rest[3], rest[5])
        if len(rest) == 2 and rest[1] == "compose" and self.command == "POST":
            return self.compose(bucket, rest[0])
        if len(rest) != 1:
            raise ApiError(404, "Not Found", "notFound")
        name = rest[0]
        if self.command == "GET":
            return self.get(bucket, name)
        if self.command == "DELETE":
            with self.state.store.lock:
                if self.state.store.remove(bucket, name) is None:
                    raise ApiError(404, "No such object: %s/%s" % (bucket, name), "notFound")
            return self.send(204)
        raise ApiError(405, "Method not allowed")

    def lookup(self, bucket, name):
        obj = self.state.store.objects.get((bucket, name))
        if obj is None:
            raise ApiError(404, "No such object: %s/%s" % (bucket, name), "notFound")
        return obj

    def get(self, bucket, name):
        with self.state.store.lock:
            obj = self.lookup(bucket, name)
        if self.q("alt") != "media":
            return self.send(200, object_resource(obj))
        check_read_key(obj, customer_key(self.lower_headers()))
        return self.send_media(obj)

    def send_media(self, obj, extra=None):
        data = obj["data"]
        headers = dict(extra or {})
        headers["x-goog-generation"] = str(obj["generation"])
        headers["x-goog-stored-content-length"] = str(len(data))
        # The whole object's checksums, also on a ranged read, as the service sends them.
        if "crc32c" not in obj:
            obj["crc32c"] = b64(crc32c(data).to_bytes(4, "big"))
        hashes = ["crc32c=" + obj["crc32c"]]
        if obj.get("md5") is not None:
            hashes.append("md5=" + b64(obj["md5"]))
        headers["x-goog-hash"] = ",".join(hashes)
        content_type = obj.get("contentType") or "application/octet-stream"
        rng = self.headers.get("Range")
        if not rng:
            return self.send(200, data, headers, content_type)
        if not rng.startswith("bytes=") or "," in rng:
            raise ApiError(400, "bad range")
        first, _, last = rng[6:].partition("-")
        size = len(data)
        if first == "":
            start, end = max(0, size - int(last)), size - 1
        else:
            start = int(first)
            end = min(int(last), size - 1) if last else size - 1
        if start >= size or (last and first and int(last) < start):
            return self.send(416, {"error": {"code": 416, "message": "Requested range not satisfiable"}},
                             {"Content-Range": "bytes */%d" % size})
        headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
        return self.send(206, data[start:end + 1], headers, content_type)

    def store_object(self, bucket, name, data, key_sha, kms, md5=True, component_count=None, if_generation=None,
                     content_type=None):
        store = self.state.store
        now = time.time()
        with store.lock:
            if if_generation is not None:
                # ifGenerationMatch: the object's current generation, 0 for none, must be this one.
                current = store.objects.get((bucket, name))
                if (current["generation"] if current else 0) != int(if_generation):
                    raise ApiError(412, "At least one of the pre-conditions you specified did not hold.",
                                   "conditionNotMet")
            generation = store.next_generation()
            obj = {"bucket": bucket, "name": name, "data": data, "generation": generation,
                   "etag": b64(hashlib.sha1(b"%d" % generation).digest()[:8]), "created": now, "updated": now,
                   "md5": hashlib.md5(data).digest() if md5 else None, "csek": key_sha, "kms": kms,
                   "componentCount": component_count, "contentType": content_type}
            store.put(obj)
            return obj

    def upload(self, bucket):
        key_sha = customer_key(self.lower_headers())
        if key_sha is not None and self.q("kmsKeyName"):
            raise ApiError(400, "cannot use both a customer-supplied key and a KMS key")
        upload_type = self.q("uploadType")
        if self.command == "POST" and upload_type == "media":
            name = self.q("name")
            if not name:
                raise ApiError(400, "Required parameter: name", "required")
            obj = self.store_object(bucket, name, self.body(), key_sha, self.q("kmsKeyName"),
                                    if_generation=self.q("ifGenerationMatch"),
                                    content_type=self.headers.get("Content-Type"))
            return self.send(200, object_resource(obj))
        if self.command == "POST" and upload_type == "multipart":
            meta, data = self.related_parts()
            name = self.q("name") or meta.get("name")
            if not name:
                raise ApiError(400, "Required parameter: name", "required")
            obj = self.store_object(bucket, name, data, key_sha, self.q("kmsKeyName"),
                                    if_generation=self.q("ifGenerationMatch"), content_type=meta.get("contentType"))
            obj["contexts"] = custom_contexts(meta)
            obj["metadata"] = meta.get("metadata")
            return self.send(200, object_resource(obj))
        if self.command == "POST" and upload_type == "resumable":
            meta = json.loads(self.body() or b"{}")
            name = self.q("name") or meta.get("name")
            if not name:
                raise ApiError(400, "Required parameter: name", "required")
            upload_id = secrets.token_urlsafe(16)
            with self.state.store.lock:
                self.state.store.sessions[upload_id] = {"bucket": bucket, "name": name, "data": b"",
                                                        "csek": key_sha, "kms": self.q("kmsKeyName"),
                                                        "if_generation": self.q("ifGenerationMatch"),
                                                        "contexts": custom_contexts(meta),
                                                        "metadata": meta.get("metadata"),
                                                        "content_type": meta.get("contentType") or
                                                        self.headers.get("X-Upload-Content-Type")}
            location = "%s/upload/storage/v1/b/%s/o?uploadType=resumable&upload_id=%s" % (
                self.state.base, urllib.parse.quote(bucket, safe=""), upload_id)
            return self.send(200, b"", {"Location": location})
        if self.command == "PUT" and upload_type == "resumable":
            return self.resumable_chunk()
        raise ApiError(400, "unsupported upload")

    def related_parts(self):
        """The JSON metadata and the data of a multipart/related upload body."""
        content_type = self.headers.get("Content-Type", "")
        if not content_type.startswith("multipart/related") or "boundary=" not in content_type:
            raise ApiError(400, "multipart upload needs a multipart/related body")
        boundary = content_type.split("boundary=", 1)[1].split(";")[0].strip().strip('"').encode()
        parts = self.body().split(b"--" + boundary)
        # parts: preamble, metadata, data, epilogue ("--" and what follows)
        if len(parts) < 4:
            raise ApiError(400, "multipart body needs a metadata part and a data part")
        sections = []
        for part in parts[1:3]:
            head, sep, content = part.partition(b"\r\n\r\n")
            if not sep:
                raise ApiError(400, "malformed multipart part")
            sections.append(content[:-2] if content.endswith(b"\r\n") else content)
        try:
            meta = json.loads(sections[0] or b"{}")
        except ValueError:
            raise ApiError(400, "metadata part is not JSON")
        return meta, sections[1]

    def resumable_chunk(self):
        upload_id = self.q("upload_id")
        with self.state.store.lock:
            session = self.state.store.sessions.get(upload_id)
            finished = self.state.store.finished.get(upload_id)
        if session is None:
            # A finished session answers with its object, so that a client whose last answer was
            # lost learns that the upload completed.
            if finished is not None:
                self.body()
                return self.send(200, object_resource(finished))
            raise ApiError(404, "No such upload session", "notFound")
        if customer_key(self.lower_headers()) != session["csek"]:
            raise ApiError(400, "The encryption key of a chunk differs from the session's")
        chunk = self.body()
        # Without Content-Range the request carries the whole object (a single-request upload).
        content_range = self.headers.get("Content-Range", "bytes 0-*/*")
        if not content_range.startswith("bytes "):
            raise ApiError(400, "bad Content-Range")
        span, _, total = content_range[6:].partition("/")
        if total != "*" and not total.isdigit():
            raise ApiError(400, "bad Content-Range total")
        received = len(session["data"])
        if span != "*":
            first, _, last = span.partition("-")
            if not first.isdigit() or not (last.isdigit() or last == "*"):
                raise ApiError(400, "bad Content-Range span")
            if int(first) > received:
                raise ApiError(400, "chunk at %s leaves a gap after %d bytes" % (span, received))
            if last != "*" and int(last) - int(first) + 1 != len(chunk):
                raise ApiError(400, "chunk at %s holds %d bytes" % (span, len(chunk)))
            if total == "*" and last != "*" and len(chunk) % RESUMABLE_GRANULE != 0:
                raise ApiError(400, "a chunk that is not the last must be a multiple of 256 KiB")
            # Bytes the session already holds are ignored, as the service does with a chunk sent
            # again after its answer was lost.
            chunk = chunk[received - int(first):]
            keep = len(chunk)
            if self.state.short_writes and keep > RESUMABLE_GRANULE:
                keep = max(RESUMABLE_GRANULE, keep // 2 // RESUMABLE_GRANULE * RESUMABLE_GRANULE)
            session["data"] += chunk[:keep]
            if keep < len(chunk):
                return self.send(308, b"", {"Range": "bytes=0-%d" % (len(session["data"]) - 1)})
            if last == "*":
                # A streamed request: its body runs to the end of the upload.
                total = str(len(session["data"]))
        if total == "*" or int(total) > len(session["data"]):
            headers = {"Range": "bytes=0-%d" % (len(session["data"]) - 1)} if session["data"] else {}
            return self.send(308, b"", headers)
        if int(total) != len(session["data"]):
            raise ApiError(400, "declared size %s differs from %d bytes received" % (total, len(session["data"])))
        obj = self.store_object(session["bucket"], session["name"], session["data"], session["csek"], session["kms"],
                                if_generation=session.get("if_generation"), content_type=session.get("content_type"))
        obj["contexts"] = session["contexts"]
        obj["metadata"] = session["metadata"]
        with self.state.store.lock:
            self.state.store.sessions.pop(upload_id, None)
            self.state.store.finished[upload_id] = obj
        return self.send(200, object_resource(obj))

    def rewrite(self, src_bucket, src_name, dst_bucket, dst_name):
        headers = self.lower_headers()
        src_key = customer_key(headers, "x-goog-copy-source-encryption-")
        dst_key = customer_key(headers)
        kms = self.q("destinationKmsKeyName")
        token = self.q("rewriteToken")
        with self.state.store.lock:
            src = self.lookup(src_bucket, src_name)
        check_read_key(src, src_key)
        size = len(src["data"])
        done_bytes = size
        if token is None and size > REWRITE_CHUNK:
            token = secrets.token_urlsafe(12)
            with self.state.store.lock:
                self.state.store.rewrites[token] = (src_bucket, src_name, src["generation"])
            return self.send(200, {"kind": "storage#rewriteResponse", "totalBytesRewritten": str(REWRITE_CHUNK),
                                   "objectSize": str(size), "done": False, "rewriteToken": token})
        if token is not None:
            with self.state.store.lock:
                started = self.state.store.rewrites.pop(token, None)
            if started != (src_bucket, src_name, src["generation"]):
                raise ApiError(400, "Invalid rewrite token", "invalid")
        obj = self.store_object(dst_bucket, dst_name, src["data"], dst_key, kms, md5=src.get("md5") is not None,
                                component_count=src.get("componentCount"))
        return self.send(200, {"kind": "storage#rewriteResponse", "totalBytesRewritten": str(done_bytes),
                               "objectSize": str(size), "done": True, "resource": object_resource(obj)})

    def compose(self, bucket, name):
        key_sha = customer_key(self.lower_headers())
        request = json.loads(self.body() or b"{}")
        sources = request.get("sourceObjects") or []
        if not sources:
            raise ApiError(400, "You must provide at least one source component.", "required")
        if len(sources) > MAX_COMPOSE_SOURCES:
            raise ApiError(400, "The number of source components provided (%d) exceeds the maximum (%d)"
                           % (len(sources), MAX_COMPOSE_SOURCES), "invalid")
        data = b""
        components = 0
        with self.state.store.lock:
            objs = [self.lookup(bucket, s["name"]) for s in sources]
        for obj in objs:
            if (obj.get("csek") or None) != key_sha:
                raise ApiError(400, "Component %s is not encrypted with the key the request carries" % obj["name"],
                               "customerEncryptionKeyIsIncorrect")
            data += obj["data"]
            components += obj.get("componentCount") or 1
        obj = self.store_object(bucket, name, data, key_sha, self.q("kmsKeyName"), md5=False,
                                component_count=components)
        return self.send(200, object_resource(obj))

    def list(self, bucket):
        prefix = self.q("prefix", "")
        delimiter = self.q("delimiter", "")
        start = self.q("startOffset", "")
        end = self.q("endOffset", "")
        glob = glob_regex(self.q("matchGlob")) if self.q("matchGlob") else None
        trailing = self.q("includeTrailingDelimiter") == "true"
        page_token = self.q("pageToken")
        limit = min(int(self.q("maxResults", "1000")), 1000, self.state.page_size)
        after = b64url_decode(page_token).decode() if page_token else None
        # Walks the bucket's sorted names from the first candidate until a page and one more entry
        # are found, so a page costs its own size, not the bucket's.
        first = max(prefix, start, after or "")
        entries = []  # (sort key, kind, value) in name order, prefixes collapsed
        page_objects = {}
        with self.state.store.lock:
            names = self.state.store.names.get(bucket, [])
            i = bisect.bisect_left(names, first)
            while i < len(names) and len(entries) <= limit:
                n = names[i]
                i += 1
                if not n.startswith(prefix):
                    if n > prefix:
                        break
                    continue
                if end and n >= end:
                    break
                if glob is not None and not glob.fullmatch(n):
                    continue
                if delimiter:
                    cut = n.find(delimiter, len(prefix))
                    if cut >= 0:
                        p = n[:cut + len(delimiter)]
                        if (after is None or p > after) and (not entries or entries[-1][0] != p):
                            entries.append((p, "prefix", p))
                        # An object whose name ends at its first delimiter is listed beside its
                        # prefix when the caller asks for it.
                        if not (trailing and p == n and (after is None or n > after)):
                            continue
                        entries.append((n, "item", n))
                        page_objects[n] = self.state.store.objects[(bucket, n)]
                        continue
                if after is not None and n <= after:
                    continue
                entries.append((n, "item", n))
                page_objects[n] = self.state.store.objects[(bucket, n)]
        page, more = entries[:limit], len(entries) > limit
        out = {"kind": "storage#objects"}
        items = [object_resource(page_objects[v]) for (_, kind, v) in page if kind == "item"]
        selected = item_fields(self.q("fields"))
        if selected is not None:
            items = [{k: v for k, v in item.items() if k in selected} for item in items]
        prefixes = [v for (_, kind, v) in page if kind == "prefix"]
        if items:
            out["items"] = items
        if prefixes:
            out["prefixes"] = prefixes
        if more:
            out["nextPageToken"] = base64.urlsafe_b64encode(page[-1][0].encode()).decode().rstrip("=")
        return self.send(200, out)

    # ---- V4 signed URLs (the XML API's path style) ----

    def signed(self, url, raw_segments):
        bucket = urllib.parse.unquote(raw_segments[0])
        name = urllib.parse.unquote("/".join(raw_segments[1:]))
        pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        params = dict(pairs)
        if params.get("X-Goog-Algorithm") != "GOOG4-RSA-SHA256":
            return self.xml_error(403, "AccessDenied", "Anonymous caller does not have access.")
        credential = params.get("X-Goog-Credential", "")
        email, _, scope = credential.partition("/")
        date = params.get("X-Goog-Date", "")
        try:
            signed_at = datetime.datetime.strptime(date, "%Y%m%dT%H%M%SZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            expires = int(params.get("X-Goog-Expires", ""))
        except ValueError:
            return self.xml_error(400, "AuthorizationQueryParametersError", "bad X-Goog-Date or X-Goog-Expires")
        if not 1 <= expires <= MAX_SIGNED_EXPIRY:
            return self.xml_error(400, "AuthorizationQueryParametersError",
                                  "Query parameter X-Goog-Expires must be between 1 and 604800 seconds.")
        if scope != date[:8] + "/auto/storage/goog4_request" or email != CLIENT_EMAIL:
            return self.xml_error(400, "AuthorizationQueryParametersError", "bad credential scope")
        if time.time() > signed_at + expires:
            return self.xml_error(400, "ExpiredToken", "Invalid argument.")
        signed_headers = params.get("X-Goog-SignedHeaders", "").split(";")
        header_lines = "".join("%s:%s\n" % (h, " ".join(self.headers.get(h, "").split())) for h in signed_headers)
        query = sorted((k, v) for k, v in pairs if k != "X-Goog-Signature")
        canonical_query = "&".join("%s=%s" % (uri_encode(k, False), uri_encode(v, False)) for k, v in query)
        canonical_request = "\n".join([self.command, url.path, canonical_query, header_lines,
                                       ";".join(signed_headers), "UNSIGNED-PAYLOAD"])
        string_to_sign = "\n".join(["GOOG4-RSA-SHA256", date, scope,
                                    hashlib.sha256(canonical_request.encode()).hexdigest()])
        try:
            signature = bytes.fromhex(params.get("X-Goog-Signature", ""))
        except ValueError:
            signature = b""
        if not self.state.verify_rs256(string_to_sign.encode(), signature):
            return self.xml_error(403, "SignatureDoesNotMatch",
                                  "The request signature we calculated does not match the signature you provided.")
        if self.command == "PUT":
            obj = self.store_object(bucket, name, self.body(), None, None)
            return self.send(200, b"", {"ETag": '"%s"' % obj["md5"].hex()})
        with self.state.store.lock:
            obj = self.state.store.objects.get((bucket, name))
        if obj is None:
            return self.xml_error(404, "NoSuchKey", "The specified key does not exist.")
        extra = {}
        if "response-content-disposition" in params:
            extra["Content-Disposition"] = params["response-content-disposition"]
        return self.send_media(obj, extra)

    def xml_error(self, code, error_code, message):
        self.body()
        body = ("<?xml version='1.0' encoding='UTF-8'?><Error><Code>%s</Code><Message>%s</Message></Error>"
                % (error_code, message)).encode()
        return self.send(code, body, content_type="application/xml; charset=UTF-8")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--verbose", action="store_true", help="log every request line to standard error")
    parser.add_argument("--anonymous", action="store_true", help="serve requests without a token (emulator mode)")
    parser.add_argument("--fault-rate", type=float, default=0.0, help="share of storage requests answered 503/429")
    parser.add_argument("--drop-rate", type=float, default=0.0, help="share of storage requests served, then dropped")
    parser.add_argument("--short-writes", action="store_true", help="resumable sessions keep part of each chunk")
    parser.add_argument("--page-size", type=int, default=1000,
                        help="largest listing page it answers (the service's is 1000); small values exercise paging")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.verbose = args.verbose
    server.state = State(args.page_size)
    server.state.anonymous = args.anonymous
    server.state.fault_rate = args.fault_rate
    server.state.drop_rate = args.drop_rate
    server.state.short_writes = args.short_writes
    port = server.server_address[1]
    server.state.base = "http://127.0.0.1:%d" % port
    print("listening on %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
