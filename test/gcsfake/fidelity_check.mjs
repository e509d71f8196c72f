// Fidelity check of gcs_fake.py against the public Node.js client of the service: every call the
// adapter relies on is made by a real client and must succeed with the results the API documents.
// Run by platform_gcs_test (PublicNodeClient) against the fake in its anonymous mode, as the client
// talks to an emulator: without credentials. By hand:
//   NODE_PATH=test/servers/node_modules node test/gcsfake/fidelity_check.mjs http://127.0.0.1:PORT BUCKET
// (the fake started with --anonymous). Left out: V4 signed URLs, since this client signs the host
// without its port, so its URLs verify only on the service's default port; they are checked
// against the independent signer v4_oracle.py.
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { Readable } from "node:stream";
import { pipeline } from "node:stream/promises";

const require = createRequire(import.meta.url);
const { Storage } = require(process.env.NODE_PATH + "/@google-cloud/storage");

const endpoint = process.argv[2];
const storage = new Storage({ apiEndpoint: endpoint, projectId: "fake-project", retryOptions: { autoRetry: false } });

const bucket = storage.bucket(process.argv[3] || "fidelity");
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
await check("streamed resumable upload of unknown size", async () => {
  // One request whose Content-Range is open at both ends: the end of its body ends the object.
  await pipeline(Readable.from([big.subarray(0, 1000000), big.subarray(1000000)]),
                 bucket.file("a/streamed").createWriteStream({ resumable: true, validation: "md5" }));
  const [data] = await bucket.file("a/streamed").download();
  assert.ok(data.equals(big));
});
await check("resumable upload in chunks", async () => {
  await bucket.file("a/chunked").save(big, { resumable: true, chunkSize: 1024 * 1024 });
  const [data] = await bucket.file("a/chunked").download();
  assert.ok(data.equals(big));
  const [meta] = await bucket.file("a/chunked").getMetadata();
  assert.equal(meta.md5Hash, md5(big));
});
await check("multipart upload with a content type and a precondition", async () => {
  await bucket.file("a/typed").save(small, { resumable: false, metadata: { contentType: "text/plain" } });
  const [meta] = await bucket.file("a/typed").getMetadata();
  assert.equal(meta.contentType, "text/plain");
  await assert.rejects(bucket.file("a/typed").save(small, { resumable: false, preconditionOpts: { ifGenerationMatch: 0 } }),
                       (e) => e.code === 412);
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
  assert.deepEqual(names, ["a/big", "a/chunked", "a/small", "a/streamed", "a/typed"]);
  const [after] = await bucket.getFiles({ startOffset: "a/small" });
  assert.deepEqual(after.map((f) => f.name), ["a/small", "a/streamed", "a/typed", "b/big-copy", "c/composed"]);
  const [globbed] = await bucket.getFiles({ matchGlob: "**/*big*" });
  assert.deepEqual(globbed.map((f) => f.name), ["a/big", "b/big-copy"]);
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
