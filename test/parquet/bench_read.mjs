// Reads a Parquet file with hyparquet, once to warm up and then the given number of times, and
// prints the mean seconds of one read and the row count as JSON: {"seconds":S,"rows":N}.
import { asyncBufferFromFile, parquetReadObjects } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'

const [file, reps = '3'] = process.argv.slice(2)
const buffer = await asyncBufferFromFile(file)
let rows = await parquetReadObjects({ file: buffer, compressors })
const start = process.hrtime.bigint()
for (let i = 0; i < Number(reps); i++) rows = await parquetReadObjects({ file: buffer, compressors })
const seconds = Number(process.hrtime.bigint() - start) / 1e9 / Number(reps)
process.stdout.write(JSON.stringify({ seconds, rows: rows.length }))
