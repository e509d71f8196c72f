// Prints the rows of a Parquet file as hyparquet reads them, one JSON array on standard output:
// 64-bit integers as numbers, byte arrays as text, null fields left out, MAP groups as objects and
// LIST groups as arrays (hyparquet's own forms). Used by our tests to cross-check our writer.
import { asyncBufferFromFile, parquetReadObjects } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'

function normalize(v) {
  if (typeof v === 'bigint') return Number(v)
  if (v instanceof Uint8Array) return Buffer.from(v).toString('utf8')
  if (Array.isArray(v)) return v.map(normalize)
  if (v && typeof v === 'object') {
    return Object.fromEntries(Object.entries(v).filter(([, x]) => x !== null && x !== undefined).map(([k, x]) => [k, normalize(x)]))
  }
  return v
}

const file = await asyncBufferFromFile(process.argv[2])
const rows = await parquetReadObjects({ file, compressors })
process.stdout.write(JSON.stringify(normalize(rows)))
