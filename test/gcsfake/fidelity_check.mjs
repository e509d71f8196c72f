// Fidelity check of gcs_fake.py against the public Node.js client of the service: every call the
// adapter relies on is made by a real client and must succeed with the results the API documents.
// Not part of the test command (the client is a large download); run by hand:
//   npm install --prefix DIR @google-cloud/storage
//   NODE_PATH=DIR/node_modules node test/gcsfake/fidelity_check.mjs http://127.0.0.1:PORT
// Two paths are left out: this client's resumable uploads authenticate on their own, ignoring the
// token it is given, and its V4 signer signs the host without its port, so its URLs verify only on
// the service's default port. Resumable uploads are checked by our client's tests, and V4
// signatures against the independent signer v4_oracle.py.
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import crypto from "node:crypto";

const require = createRequire(import.meta.url);
const { Storage } = require(process.env.NODE_PATH + "/@google-cloud/storage");

const endpoint = process.argv[2];
const credentials = await (await fetch(endpoint + "/_fake/credentials")).json();
// The client's own JWT flow always asks the public token endpoint, so the grant is made here,
// against the fake's, and the client is given the token.
const b64url = (b) => Buffer.from(b).toString("base64url");
const now = Math.floor(Date.now() / 1000);
const unsigned = b64url(JSON.stringify({ alg: "RS256", typ: "JWT", kid: credentials.private_key_id })) + "." +
  b64url(JSON.stringify({ iss: credentials.client_email, scope: "https://www.googleapis.com/auth/devstorage.full_control",
                          aud: credentials.token_uri, iat: now, exp: now + 3600 }));
const assertion = unsigned + "." + crypto.sign("sha256", Buffer.from(unsigned), credentials.private_key).toString("base64url");
const grant = await (await fetch(credentials.token_uri, {
  method: "POST",
  headers: { "Content-Type": "application/x-www-form-urlencoded" },
  body: "grant_type=" + encodeURIComponent("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + assertion,
})).json();
const { OAuth2Client } = require(process.env.NODE_PATH + "/google-auth-library");
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: grant.access_token, expiry_date: Date.now() + 3600 * 1000 });
authClient.credentials.client_email = credentials.client_email;
const storage = new Storage({ apiEndpoint: endpoint, projectId: credentials.project_id, authClient,
                              useAuthWithCustomEndpoint: true });

const bucket = storage.bucket("fidelity");
const md5 = (b) => crypto.createHash("md5").update(b).digest("base64");
const checks = [];
const check = async (name, fn) => {
  try {
    await fn();
    checks.push(["ok", name]);
  } catch (e) {
    checks.push(["FAIL", name + ": " + (e.message || e)]);
  }
};

const small = Buffer.from("hello fidelity");
const big = crypto.randomBytes(3 * 1024 * 1024 + 17);
await check("upload in one request and read back", async () => {
  await bucket.file("a/small").save(small, { resumable: false });
  const [data] = await bucket.file("a/small").download();
  assert.deepEqual(data, small);
  const [meta] = await bucket.file("a/small").getMetadata();
  assert.equal(meta.md5Hash, md5(small));
  assert.equal(Number(meta.size), small.length);
});
await check("large upload and read back", async () => {
  await bucket.file("a/big").save(big, { resumable: false });
  const [data] = await bucket.file("a/big").download();
  assert.ok(data.equals(big));
});
await check("ranged read", async () => {
  const [data] = await bucket.file("a/small").download({ start: 6, end: 13 });
  assert.equal(data.toString(), "fidelity");
});
await check("copy (rewrite, several calls for large objects)", async () => {
  await bucket.file("a/big").copy(bucket.file("b/big-copy"));
  const [data] = await bucket.file("b/big-copy").download();
  assert.ok(data.equals(big));
});
await check("compose", async () => {
  await bucket.combine([bucket.file("a/small"), bucket.file("a/small")], bucket.file("c/composed"));
  const [data] = await bucket.file("c/composed").download();
  assert.equal(data.toString(), "hello fidelityhello fidelity");
});
await check("compose of 33 sources is refused", async () => {
  const sources = Array.from({ length: 33 }, () => bucket.file("a/small"));
  await assert.rejects(bucket.combine(sources, bucket.file("c/too-many")));
});
await check("list with prefix, delimiter and paging", async () => {
  const [files, , apiResponse] = await bucket.getFiles({ prefix: "", delimiter: "/", autoPaginate: false });
  assert.equal(files.length, 0);
  assert.deepEqual(apiResponse.prefixes.sort(), ["a/", "b/", "c/"]);
  const names = [];
  let query = { prefix: "a/", maxResults: 1, autoPaginate: false };
  while (query) {
    const [page, next] = await bucket.getFiles(query);
    names.push(...page.map((f) => f.name));
    query = next;
  }
  assert.deepEqual(names, ["a/big", "a/small"]);
  const [after] = await bucket.getFiles({ startOffset: "a/small" });
  assert.deepEqual(after.map((f) => f.name), ["a/small", "b/big-copy", "c/composed"]);
});
await check("customer-supplied key", async () => {
  const key = crypto.randomBytes(32);
  const file = bucket.file("d/secret", { encryptionKey: key });
  await file.save(small, { resumable: false });
  const [data] = await file.download();
  assert.deepEqual(data, small);
  await assert.rejects(bucket.file("d/secret").download());
});
await check("delete and not found", async () => {
  await bucket.file("c/composed").delete();
  await assert.rejects(bucket.file("c/composed").getMetadata(), (e) => e.code === 404);
});
for (const [status, name] of checks) console.log(status.padEnd(5), name);
process.exit(checks.some(([s]) => s !== "ok") ? 1 : 0);
