// Writes the Parquet fixtures of platform/parquet and deltorn/checkpoint with an independent
// implementation (parquetjs), and beside each the rows that parquetjs itself reads back, as JSON.
// Run by hand when a fixture changes: node test/parquet/write_fixtures.mjs
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import parquet from '@dsnp/parquetjs'
import { asyncBufferFromFile, parquetReadObjects } from 'hyparquet'
import { parquetWriteFile } from 'hyparquet-writer'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..')

const str = (optional = true, compression) => ({ type: 'UTF8', optional, compression })
const map = (compression) => ({
  type: 'MAP', optional: true,
  fields: { key_value: { repeated: true, fields: { key: str(false, compression), value: str(true, compression) } } },
})
const list = (compression) => ({
  type: 'LIST', optional: true,
  fields: { list: { repeated: true, fields: { element: str(true, compression) } } },
})

// Plain numbers and strings in JSON: 64-bit integers as numbers, byte arrays as text; a null field
// and a repeated field without values are left out, as our rows leave them out.
function normalize(v) {
  if (typeof v === 'bigint') return Number(v)
  if (Buffer.isBuffer(v)) return v.toString('utf8')
  if (Array.isArray(v)) return v.map(normalize)
  if (v && typeof v === 'object') {
    const kept = Object.entries(v).filter(([, x]) => x !== null && x !== undefined && !(Array.isArray(x) && !x.length))
    return Object.fromEntries(kept.map(([k, x]) => [k, normalize(x)]))
  }
  return v
}

async function write(file, schema, rows, opts) {
  const out = path.join(root, file)
  const writer = await parquet.ParquetWriter.openFile(schema, out, opts)
  for (const row of rows) await writer.appendRow(row)
  await writer.close()
  const reader = await parquet.ParquetReader.openFile(out)
  const cursor = reader.getCursor()
  const back = []
  for (let r = await cursor.next(); r; r = await cursor.next()) back.push(normalize(r))
  await reader.close()
  fs.writeFileSync(out.replace(/\.parquet$/, '.json'), JSON.stringify(back, null, 1) + '\n')
}

function nestedSchema(compression) {
  return new parquet.ParquetSchema({
    id: { type: 'INT64', compression },
    small: { type: 'INT32', optional: true, compression },
    flag: { type: 'BOOLEAN', optional: true, compression },
    ratio: { type: 'DOUBLE', optional: true, compression },
    name: str(true, compression),
    tags: map(compression),
    names: list(compression),
    nested: {
      optional: true,
      fields: { a: str(false, compression), points: { repeated: true, fields: { x: { type: 'INT32', compression } } } },
    },
  })
}

const nestedRows = []
for (let i = 0; i < 50; i++) {
  const row = { id: BigInt(i) * 1000000007n }
  if (i % 2) row.small = -i
  if (i % 3) row.flag = i % 3 === 1
  if (i % 4) row.ratio = i + 0.25
  if (i % 5) row.name = `name-${i}`
  if (i % 6 === 1) row.tags = { key_value: [{ key: 'k1', value: `v${i}` }, { key: 'k2' }] }
  if (i % 7 === 2) row.names = { list: [{ element: 'x' }, { element: 'y' }] }
  if (i % 8 === 3) row.nested = { a: 'in', points: [{ x: 1 }, { x: i }] }
  nestedRows.push(row)
}

// A Delta checkpoint as another writer makes it: deletion vectors and row ids on adds, stats on
// removes, tags on commitInfo and a domainMetadata group, none of which our writer emits.
const dv = {
  optional: true,
  fields: {
    storageType: str(), pathOrInlineDv: str(), offset: { type: 'INT32', optional: true },
    sizeInBytes: { type: 'INT32', optional: true }, cardinality: { type: 'INT64', optional: true },
  },
}
const S = 'SNAPPY'
const checkpointSchema = new parquet.ParquetSchema({
  txn: { optional: true, fields: { appId: str(), version: { type: 'INT64' }, lastUpdated: { type: 'INT64', optional: true } } },
  add: {
    optional: true,
    fields: {
      path: str(false, S), partitionValues: map(S), size: { type: 'INT64' }, modificationTime: { type: 'INT64' },
      dataChange: { type: 'BOOLEAN' }, stats: str(true, S), tags: map(S), deletionVector: dv,
      baseRowId: { type: 'INT64', optional: true }, defaultRowCommitVersion: { type: 'INT64', optional: true },
    },
  },
  remove: {
    optional: true,
    fields: {
      path: str(false), deletionTimestamp: { type: 'INT64', optional: true }, dataChange: { type: 'BOOLEAN' },
      extendedFileMetadata: { type: 'BOOLEAN', optional: true }, partitionValues: map(), size: { type: 'INT64', optional: true },
      stats: str(), deletionVector: dv,
    },
  },
  metaData: {
    optional: true,
    fields: {
      id: str(), name: str(), description: str(),
      format: { fields: { provider: str(), options: map() } },
      schemaString: str(), partitionColumns: list(), configuration: map(), createdTime: { type: 'INT64', optional: true },
    },
  },
  protocol: {
    optional: true,
    fields: {
      minReaderVersion: { type: 'INT32' }, minWriterVersion: { type: 'INT32' }, readerFeatures: list(), writerFeatures: list(),
    },
  },
  commitInfo: {
    optional: true,
    fields: { version: { type: 'INT64', optional: true }, timestamp: { type: 'INT64', optional: true }, operation: str(), tags: map() },
  },
  domainMetadata: { optional: true, fields: { domain: str(), configuration: str(), removed: { type: 'BOOLEAN' } } },
})
const checkpointRows = [
  {
    metaData: {
      id: 'table-1', format: { provider: 'parquet', options: {} },
      schemaString: '{"type":"struct","fields":[{"name":"p","type":"string","nullable":true,"metadata":{}}]}',
      partitionColumns: { list: [{ element: 'p' }] }, configuration: { key_value: [{ key: 'delta.enableDeletionVectors', value: 'true' }] },
      createdTime: 1700000000000n,
    },
  },
  {
    protocol: {
      minReaderVersion: 3, minWriterVersion: 7,
      readerFeatures: { list: [{ element: 'deletionVectors' }] },
      writerFeatures: { list: [{ element: 'deletionVectors' }, { element: 'domainMetadata' }] },
    },
  },
  { txn: { appId: 'app', version: 4n, lastUpdated: 1700000000500n } },
  {
    add: {
      path: 'p=a/part-0.parquet', partitionValues: { key_value: [{ key: 'p', value: 'a' }] }, size: 1024n,
      modificationTime: 1700000001000n, dataChange: false, stats: '{"numRecords":3}',
      deletionVector: { storageType: 'u', pathOrInlineDv: 'ab^-aqEH.-t@S}K{vb[*k^', offset: 1, sizeInBytes: 36, cardinality: 2n },
      baseRowId: 10n, defaultRowCommitVersion: 2n,
    },
  },
  {
    add: {
      path: 'p=b/part-1.parquet', partitionValues: { key_value: [{ key: 'p', value: 'b' }] }, size: 2048n,
      modificationTime: 1700000002000n, dataChange: false, tags: { key_value: [{ key: 'INSERTION_TIME', value: '1' }] },
    },
  },
  {
    remove: {
      path: 'p=a/old.parquet', deletionTimestamp: 1700000003000n, dataChange: true, extendedFileMetadata: true,
      partitionValues: { key_value: [{ key: 'p', value: 'a' }] }, size: 512n, stats: '{"numRecords":1}',
    },
  },
  { domainMetadata: { domain: 'delta.rowTracking', configuration: '{"rowIdHighWaterMark":12}', removed: false } },
  { commitInfo: { version: 9n, timestamp: 1700000004000n, operation: 'WRITE', tags: { key_value: [{ key: 't', value: 'x' }] } } },
]

await write('platform/parquet/testdata/parquetjs_v2_snappy.parquet', nestedSchema('SNAPPY'), nestedRows, {})
await write('platform/parquet/testdata/parquetjs_v1_gzip.parquet', nestedSchema('GZIP'), nestedRows,
  { useDataPageV2: false, pageSize: 7 })
await write('deltorn/checkpoint/testdata/other_writer.checkpoint.parquet', checkpointSchema, checkpointRows, {})

// Dictionary-encoded columns, which parquetjs does not write: hyparquet-writer's, read back by hyparquet.
const cities = ['Lyon', 'Oslo', 'Quito']
const dictFile = path.join(root, 'platform/parquet/testdata/hyparquet_dictionary.parquet')
parquetWriteFile({
  filename: dictFile,
  columnData: [
    { name: 'city', data: Array.from({ length: 200 }, (_, i) => cities[i % 3]), type: 'STRING' },
    { name: 'n', data: Array.from({ length: 200 }, (_, i) => BigInt(i % 10)), type: 'INT64' },
    { name: 'opt', data: Array.from({ length: 200 }, (_, i) => (i % 4 ? cities[i % 2] : null)), type: 'STRING' },
    { name: 'flag', data: Array.from({ length: 200 }, (_, i) => i % 3 === 0), type: 'BOOLEAN' },
  ],
})
const dictRows = await parquetReadObjects({ file: await asyncBufferFromFile(dictFile) })
fs.writeFileSync(dictFile.replace(/\.parquet$/, '.json'), JSON.stringify(normalize(dictRows), null, 1) + '\n')

// A checkpoint part whose parsed stats carry annotated types (dates, timestamps, decimals, small
// integers) that the Delta exporter must write back with the same annotations.
const annotatedSchema = new parquet.ParquetSchema({
  add: {
    optional: true,
    fields: {
      path: str(false), size: { type: 'INT64' },
      stats_parsed: {
        optional: true,
        fields: {
          numRecords: { type: 'INT64', optional: true },
          minValues: {
            optional: true,
            fields: {
              day: { type: 'DATE', optional: true }, at: { type: 'TIMESTAMP_MICROS', optional: true },
              amount: { type: 'DECIMAL', precision: 10, scale: 2, optional: true }, tiny: { type: 'INT_8', optional: true },
            },
          },
        },
      },
    },
  },
  txn: { optional: true, fields: { appId: str(), version: { type: 'INT64' } } },
})
await write('pkg/actions/lua/vexmor/catalogexport/deltaexport/testdata/annotated_stats.checkpoint.parquet', annotatedSchema, [
  {
    add: {
      path: 'a.parquet', size: 10n,
      stats_parsed: { numRecords: 2n, minValues: { day: new Date('2024-01-02'), at: 1700000000123456n, amount: 123.45, tiny: -3 } },
    },
  },
  { txn: { appId: 'app', version: 1n } },
  { add: { path: 'b.parquet', size: 20n } },
], {})
