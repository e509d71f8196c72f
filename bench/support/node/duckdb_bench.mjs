// DuckDB on one thread reading or writing a Parquet file, the reference of the Parquet benchmarks.
// Process start, module load and the database's set-up are not timed: after one untimed run it
// times the given number of runs and prints, as JSON {"seconds":S,"wall_seconds":W,"rows":N}, the
// mean CPU seconds of one run (the process's, user and system: DuckDB's one thread plus what node
// spends meanwhile), its mean wall-clock seconds, and the rows it handled. CPU time is the figure:
// on a machine shared with other work it stays what the run costs, where the wall clock does not.
//
//   node duckdb_bench.mjs read FILE [REPS]       SELECT * FROM read_parquet(FILE), materialised whole
//   node duckdb_bench.mjs write FILE OUT [REPS]  FILE's rows loaded into a table first, then
//                                                COPY table TO OUT (FORMAT parquet, snappy)
import { DuckDBInstance } from '@duckdb/node-api'

const [op, file, ...rest] = process.argv.slice(2)
const quote = (s) => `'${s.replaceAll("'", "''")}'`
const db = await DuckDBInstance.create(':memory:', { threads: '1' })
const conn = await db.connect()
await conn.run('SET threads = 1')

let run
if (op === 'read') {
  // run() materialises the whole result, every column of every row, in DuckDB's own vectors.
  const sql = `SELECT * FROM read_parquet(${quote(file)})`
  run = async () => (await conn.run(sql)).rowCount
} else if (op === 'write') {
  const out = rest.shift()
  await conn.run(`CREATE TABLE source AS SELECT * FROM read_parquet(${quote(file)})`)
  const sql = `COPY source TO ${quote(out)} (FORMAT parquet, COMPRESSION snappy)`
  run = async () => Number((await conn.runAndReadAll(sql)).getRows()[0][0])
} else {
  process.stderr.write('usage: duckdb_bench.mjs read FILE [REPS] | write FILE OUT [REPS]\n')
  process.exit(2)
}
const reps = Number(rest[0] ?? '3')
let rows = await run()
const start = process.hrtime.bigint()
const cpu = process.cpuUsage()
for (let i = 0; i < reps; i++) rows = await run()
const used = process.cpuUsage(cpu)
const seconds = (used.user + used.system) / 1e6 / reps
const wallSeconds = Number(process.hrtime.bigint() - start) / 1e9 / reps
process.stdout.write(JSON.stringify({ seconds, wall_seconds: wallSeconds, rows }))
