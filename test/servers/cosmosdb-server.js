// The local Cosmos DB server of the tests, on 127.0.0.1 over HTTPS with a certificate of the
// caller's (its own is expired and names no address), so that clients verify it as in production.
// Usage: node cosmosdb-server.js PORT CERT_FILE KEY_FILE
const { readFileSync } = require("fs");
const { createHttpsServer } = require("@vercel/cosmosdb-server");

const [port, cert, key] = process.argv.slice(2);
const server = createHttpsServer({ cert: readFileSync(cert), key: readFileSync(key), keepAlive: true });
// Its point read of a missing document fails with 500 on the partition-key check; the same
// handler without that check reads by id and partition key and answers 404 as the service does.
server.prependListener("request", req => {
  if (req.method === "GET" && /^\/dbs\/[^/]+\/colls\/[^/]+\/docs\/[^/]+\/?$/.test(req.url)) {
    req.headers["x-ms-documentdb-query-enablecrosspartition"] = "True";
  }
});
server.listen(Number(port), "127.0.0.1", () => console.log(`cosmosdb-server listening on 127.0.0.1:${port}`));
