import { DuckDBInstance } from '@duckdb/node-api'
const db = await DuckDBInstance.create(':memory:', { threads: '1' })
const conn = await db.connect()
const sql = "SELECT * FROM read_parquet('/tmp/ckpt.parquet')"
await conn.run(sql)
const r = await conn.runAndReadAll("EXPLAIN ANALYZE " + sql)
console.log(r.getRows().map(x=>x.join('\n')).join('\n'))
