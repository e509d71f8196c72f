/*
 * Tests the writer and reader together on whole files held in memory. Sample rows go through
 * WriteFile and ReadFile and are compared as text, across codecs, page versions and split sizes.
 * For input the writer would not produce, a valid file gets an altered footer, or helpers build
 * pages, footer and trailer by hand from a few bytes of levels. These files check that bad
 * metadata, memory limits and unknown encodings end in errors, which ReadFile reports alike
 * whether they arise on opening or on a later row.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "platform/parquet/encoding.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

namespace vexmor::parquet {
namespace {

// The nesting matters more than the names: ys is a repeated field inside a repeated group inside
// an optional one, so its repetition level reaches 2 and its definition level 3. The flag is
// required within an optional group, so it may be absent only together with nested.
constexpr std::string_view kSchema = R"(
message t {
  required int64 id;
  optional binary name (STRING);
  optional group tags (MAP) {
    repeated group key_value {
      required binary key (STRING);
      optional binary value (STRING);
    }
  }
  optional group list (LIST) {
    repeated group list {
      optional binary element (STRING);
    }
  }
  optional group nested {
    required boolean flag;
    optional int32 small;
    optional double ratio;
    optional float f;
    repeated group points {
      required int32 x;
      repeated int64 ys;
    }
  }
})";

Value S(std::string s) { return Value{std::move(s)}; }
Value G(Group g) { return Value{std::move(g)}; }
Value L(List l) { return Value{std::move(l)}; }

// An entry with no value leaves the value field out, which is how these rows express null. Keys
// are required and so are added without a test.
Value Map(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
  List kv;
  for (auto& [k, v] : entries) {
    Group e{{"key", S(k)}};
    if (v) e.push_back({"value", S(*v)});
    kv.push_back(G(std::move(e)));
  }
  // An empty map is a group that is present but has no key_value field. An empty list inside it
  // would have no encoding of its own, so the row would not compare equal after reading.
  return G(kv.empty() ? Group{} : Group{{"key_value", L(std::move(kv))}});
}

// Rows of every shape: nulls at each level, empty and absent maps, lists of lists.
std::vector<Row> SampleRows(int n) {
  // The remainders are chosen so that shapes overlap in different ways from row to row. Row 0 has
  // no name and no tags but has the list and the full nested group; row 1 has a name and an empty
  // map and nothing else besides its id.
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    // Multiplied as int64, so that ids from row 3 on go beyond 32 bits.
    Row r{{"id", Value{int64_t{i} * 1000000007}}};
    if (i % 3 != 0) r.push_back({"name", S("file-" + std::to_string(i))});
    if (i % 4 == 1) r.push_back({"tags", Map({})});
    if (i % 4 == 2) r.push_back({"tags", Map({{"a", std::to_string(i)}, {"b", std::nullopt}})});
    // The second element is an empty group, standing for a null inside a list that is present.
    if (i % 5 == 0) r.push_back({"list", G({{"list", L({G({{"element", S("x")}}), G({})})}})});
    if (i % 2 == 0) {
      // Among the even rows the flag alternates: true for 0, 4, 8 and false for 2, 6, 10.
      Group nested{{"flag", Value{i % 4 == 0}}};
      if (i % 6 == 0) nested.push_back({"small", Value{int32_t{-i}}});
      nested.push_back({"ratio", Value{i / 7.0}});
      nested.push_back({"f", Value{1.5f}});
      if (i % 8 == 0) {
        // The first point has two ys and the second has none, so the reader must restart the inner
        // list when the outer one moves on.
        nested.push_back({"points", L({G({{"x", Value{int32_t{1}}}, {"ys", L({Value{int64_t{2}}, Value{int64_t{3}}})}}),
                                       G({{"x", Value{int32_t{4}}}})})});
      }
      r.push_back({"nested", G(std::move(nested))});
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Uses EXPECT throughout, because ASSERT returns without a value and does not compile in a
// function that returns a string. The sink is declared before the writer that points to it, so it
// outlives the writer.
std::string WriteFile(const std::vector<Row>& rows, WriterOptions options) {
  auto schema = ParseSchemaDefinition(kSchema);
  EXPECT_TRUE(schema);
  StringSink sink;
  auto writer = FileWriter::Open(&sink, std::move(*schema), options);
  EXPECT_TRUE(writer);
  for (const auto& row : rows) EXPECT_FALSE((*writer)->Write(row)) << DebugString(G(row));
  // Close comes before the data is taken, since a parquet file ends with its footer.
  EXPECT_FALSE((*writer)->Close());
  return sink.Data();
}

// Reads to the end and hands back either the full set of rows or the first error. Rows read before
// an error are dropped, so a caller cannot mistake part of a file for the whole.
Result<std::vector<Row>> ReadFile(std::string data, ReaderOptions options = {}) {
  auto reader = FileReader::Open(std::make_unique<MemorySource>(std::move(data)), options);
  if (!reader) return Fail(reader.error());
  std::vector<Row> rows;
  while (true) {
    auto row = (*reader)->Next();
    if (!row) {
      // The end of the file arrives as an error too, and is the one that means success.
      if (errors::Is(row.error(), ErrEndOfFile)) return rows;
      return Fail(row.error());
    }
    rows.push_back(std::move(*row));
  }
}

TEST(FileTest, RowsRoundTripAcrossCodecsPageVersionsAndSplits) {
  const auto rows = SampleRows(300);
  struct Case {
    const char* why;
    WriterOptions options;
  };
  // The cases vary codec and page version together with the split sizes, so that rows also cross
  // page and row group borders. Options left out keep their defaults.
  const Case cases[] = {
      {"snappy, v1 pages", {.codec = Codec::kSnappy}},
      {"gzip, v2 pages", {.codec = Codec::kGzip, .data_page_v2 = true}},
      {"zstd, many small pages", {.codec = Codec::kZstd, .page_size = 64}},
      {"uncompressed, many row groups", {.codec = Codec::kUncompressed, .row_group_entries = 100}},
      {"snappy v2, small pages and row groups", {.data_page_v2 = true, .page_size = 100, .row_group_bytes = 2000}},
  };
  for (const auto& c : cases) {
    auto read = ReadFile(WriteFile(rows, c.options));
    ASSERT_TRUE(read) << c.why << ": " << read.error().Message();
    ASSERT_EQ(read->size(), rows.size()) << c.why;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Comparing the text form makes a failure print both rows, with the row's index beside them.
      ASSERT_EQ(DebugString(G((*read)[i])), DebugString(G(rows[i]))) << c.why << " row " << i;
    }
  }
}

TEST(FileTest, RowsThatBreakTheSchemaAreRefusedAndLeaveTheFileIntact) {
  auto schema = ParseSchemaDefinition(kSchema);
  ASSERT_TRUE(schema);
  StringSink sink;
  auto writer = FileWriter::Open(&sink, std::move(*schema));
  ASSERT_TRUE(writer);
  struct Case {
    Row row;
    std::string error;
  };
  // Each row breaks one rule, and the expected text names the field by its full path, as in
  // nested.flag. In the last case tags is valid and nested is not, so a good field stands beside
  // the bad one.
  const Case cases[] = {
      {{{"name", S("x")}}, "row does not match the schema: required field id is missing"},
      {{{"id", Value{int32_t{1}}}}, "row does not match the schema: field id is not of its column's type"},
      {{{"id", Value{int64_t{1}}}, {"color", S("red")}}, "row does not match the schema: unknown field color"},
      {{{"id", Value{int64_t{1}}}, {"nested", G({{"small", Value{int32_t{1}}}})}},
       "row does not match the schema: required field nested.flag is missing"},
      {{{"id", Value{int64_t{1}}}, {"nested", G({{"flag", Value{true}}, {"points", G({})}})}},
       "row does not match the schema: repeated field nested.points is not a list"},
      {{{"id", Value{int64_t{1}}}, {"tags", Map({{"k", "v"}})}, {"nested", S("x")}},
       "row does not match the schema: field nested is not a group"},
  };
  for (const auto& c : cases) {
    // The same writer takes the bad rows one after another, so anything a refused row left behind
    // would show up in the file read below.
    Error err = (*writer)->Write(c.row);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(errors::Is(err, ErrRowSchema));
  }
  Row good{{"id", Value{int64_t{7}}}};
  ASSERT_FALSE((*writer)->Write(good));
  ASSERT_FALSE((*writer)->Close());
  auto read = ReadFile(sink.Data());
  ASSERT_TRUE(read) << read.error().Message();
  // Exactly the one good row comes back, which shows that the six refused ones added nothing.
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], good);
}

// Swaps the footer and leaves the pages as they are. The last 8 bytes are the footer's length and
// the closing magic, so a 1000-byte file with a 200-byte footer keeps its first 792 bytes. The new
// length is then written low byte first.
std::string WithFooter(std::string file, const std::string& footer) {
  uint32_t len;
  std::memcpy(&len, file.data() + file.size() - 8, 4);
  std::string body = file.substr(0, file.size() - 8 - len);
  auto n = static_cast<uint32_t>(footer.size());
  std::string out = body + footer;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + "PAR1";
}

TEST(FileTest, HostileFilesEndInErrors) {
  const std::string good = WriteFile(SampleRows(40), {});
  auto meta = FileReader::Open(std::make_unique<MemorySource>(good));
  ASSERT_TRUE(meta);
  const FileMetaData base = (*meta)->Metadata();

  // Each change works on its own copy of the metadata, so the cases do not build on one another.
  auto mutate = [&](auto change) {
    FileMetaData m = base;
    change(m);
    return WithFooter(good, EncodeFileMetaData(m));
  };
  std::string huge_footer_len = good;
  // The byte five from the end is the highest of the four length bytes; 0x7f there claims a footer
  // of more than 2 billion bytes.
  huge_footer_len[good.size() - 5] = '\x7f';
  struct Case {
    const char* why;
    std::string data;
  };
  // The truncated case cuts 12 bytes out of the footer but keeps the trailer, so the length now
  // reaches 12 bytes back into what comes before the footer. The mutated cases have a well-formed
  // footer whose statements disagree with the pages, the schema or the file's size.
  const Case cases[] = {
      {"empty file", ""},
      {"not parquet", "this is not a parquet file at all"},
      {"truncated footer", good.substr(0, good.size() - 20) + good.substr(good.size() - 8)},
      {"footer length beyond the file", huge_footer_len},
      {"chunk beyond the file",
       mutate([](FileMetaData& m) { m.row_groups[0].columns[0].meta->total_compressed_size = 1 << 30; })},
      {"chunk before the file",
       mutate([](FileMetaData& m) { m.row_groups[0].columns[1].meta->data_page_offset = -5; })},
      {"row count that the columns lack", mutate([](FileMetaData& m) { m.row_groups[0].num_rows = 1 << 30; })},
      {"unknown codec", mutate([](FileMetaData& m) { m.row_groups[0].columns[0].meta->codec = Codec::kLzo; })},
      {"column of another type",
       mutate([](FileMetaData& m) { m.row_groups[0].columns[0].meta->type = PhysicalType::kInt32; })},
      {"missing column", mutate([](FileMetaData& m) { m.row_groups[0].columns.pop_back(); })},
  };
  for (const auto& c : cases) {
    auto read = ReadFile(c.data);
    EXPECT_FALSE(read) << c.why;
  }
  // Index 7 is the unknown codec case, so a case added above it has to move this number.
  auto lzo = ReadFile(cases[7].data);
  ASSERT_FALSE(lzo);
  EXPECT_NE(lzo.error().Message().find("unsupported compression codec LZO"), std::string::npos);
}

// A footer's list element is a few bytes on the wire and a whole struct in memory, so what a
// footer decodes to is bounded on its own, not only through the footer's size.
TEST(FileTest, FooterThatDecodesBeyondItsMemoryLimitIsRefused) {
  FileMetaData m;
  // 20000 default columns take few bytes each when encoded and a full struct each when decoded.
  m.row_groups.emplace_back().columns.resize(20000);
  const std::string footer = EncodeFileMetaData(m);
  // The same footer decodes under the default limit, so the refusal below comes from the limit and
  // not from the bytes.
  ASSERT_TRUE(DecodeFileMetaData(footer));
  auto refused = DecodeFileMetaData(footer, footer.size() * 4);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("footer decodes to more memory than the reader allows"), std::string::npos)
      << refused.error().Message();
}

// A hybrid run of count copies of value (bit width 1 or less), as a level or index section holds it.
std::string RleRun(uint32_t count, char value) {
  std::string out;
  // The header is the count shifted left by one, with the low bit 0 marking a repeated run. It is
  // held in 64 bits so the shift loses nothing; 1000 gives 2000, written as 0xD0 0x0F.
  for (uint64_t v = uint64_t{count} << 1;; v >>= 7) {
    out.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  out.push_back(value);
  return out;
}

std::string Page(PageHeader h, const std::string& body) {
  // Both sizes are the body's own, which holds only because these pages are not compressed.
  h.uncompressed_page_size = h.compressed_page_size = static_cast<int32_t>(body.size());
  return EncodePageHeader(h) + body;
}

// A file of the one column of the given schema and physical type in one row group of the pages.
std::string OneColumnFile(std::string_view schema_text, PhysicalType type, const std::string& pages, int64_t rows,
                          bool dictionary = false) {
  auto schema = ParseSchemaDefinition(schema_text);
  EXPECT_TRUE(schema);
  FileMetaData m;
  m.schema = schema->Elements();
  m.num_rows = rows;
  // The 4 is the offset just past the opening magic, where the pages begin.
  ColumnMetaData c{type, {}, schema->Columns()[0].PathNames(),   Codec::kUncompressed,
                   rows, 0,  static_cast<int64_t>(pages.size()), 4,
                   {}};
  // The dictionary page has to be first in pages, since this offset points to their start.
  if (dictionary) c.dictionary_page_offset = 4;
  m.row_groups.push_back(RowGroup{{ColumnChunk{4, c}}, 0, rows});
  std::string footer = EncodeFileMetaData(m);
  auto n = static_cast<uint32_t>(footer.size());
  std::string file = "PAR1" + pages + footer;
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return file + "PAR1";
}

// count nulls of an optional int32 column in one v1 page: a few bytes of levels.
std::string NullsFile(uint32_t count) {
  // Level 0 is below the column's maximum of 1, so the entries are nulls and no values follow.
  // Even for 0x7fffffff entries the body is 10 bytes: 4 of length, 5 of run header and 1 of level.
  std::string levels = RleRun(count, 0);
  auto len = static_cast<uint32_t>(levels.size());
  std::string body(reinterpret_cast<const char*>(&len), 4);
  PageHeader h;
  h.data_page = DataPageHeader{static_cast<int32_t>(count), Encoding::kPlain, Encoding::kRle, Encoding::kRle};
  return OneColumnFile("message m { optional int32 x; }", PhysicalType::kInt32, Page(h, body + levels), count);
}

// One row whose list x holds count null elements, in one v1 page of a few bytes.
std::string LongListFile(uint32_t count) {
  auto sized = [](std::string levels) {
    auto len = static_cast<uint32_t>(levels.size());
    return std::string(reinterpret_cast<const char*>(&len), 4) + levels;
  };
  PageHeader h;
  h.data_page = DataPageHeader{static_cast<int32_t>(count), Encoding::kPlain, Encoding::kRle, Encoding::kRle};
  // Repetition levels come first: 0 opens the row and the other count - 1 entries continue its
  // list at 1. Definition level 2 of 3 says that the list entry exists and its element is null.
  std::string body = sized(RleRun(1, 0) + RleRun(count - 1, 1)) + sized(RleRun(count, 2));
  return OneColumnFile("message m { optional group x (LIST) { repeated group list { optional int32 element; } } }",
                       PhysicalType::kInt32, Page(h, body), 1);
}

// How many entries a row group holds is bounded by the memory they take, not by a count: a large
// checkpoint of another writer in one row group reads, while a page that declares more than the
// budget can hold (levels, dictionary entries copied per index, or one row's fields) is refused
// before the memory is taken, and so is a page above its own limit.
TEST(FileTest, RowGroupsAreBoundedByTheMemoryTheyTake) {
  // 16778216 entries, just past 16 Mi, so that a fixed cap on entries at that round number would
  // fail here.
  constexpr uint32_t kEntries = (uint32_t{16} << 20) + 1000;
  auto reader = FileReader::Open(std::make_unique<MemorySource>(NullsFile(kEntries)));
  ASSERT_TRUE(reader) << reader.error().Message();
  auto first = (*reader)->Next();  // the whole row group is decoded and checked here
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->empty());

  ReaderOptions small;
  small.max_row_group_bytes = size_t{64} << 20;
  auto list = ReadFile(LongListFile(1000), small);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  // The null elements still count as items of the list, so its size is the full 1000.
  EXPECT_EQ(FindField((*list)[0], "x")->As<Group>()->at(0).value.As<List>()->size(), 1000u);
  // 4194304 entries have 16 MiB of levels at two bytes each for definition and repetition, which
  // is within the 64 MiB. The limit is met when the row is put together, as the message says.
  auto long_row = ReadFile(LongListFile(4 << 20), small);
  ASSERT_FALSE(long_row);
  EXPECT_NE(long_row.error().Message().find("row needs more memory than the reader allows"), std::string::npos)
      << long_row.error().Message();

  // Two levels of two bytes for 2147483647 entries come to nearly 8 GiB, claimed by a page of a
  // few bytes and refused under the default options.
  auto claimed = ReadFile(NullsFile(0x7fffffff));
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().Message().find("needs more memory than the reader allows"), std::string::npos)
      << claimed.error().Message();

  // One dictionary entry of 1 MiB, and 4096 indexes pointing at it: 4 GiB of copies.
  const std::string big(1 << 20, 'v');
  auto big_len = static_cast<uint32_t>(big.size());
  PageHeader dict;
  dict.type = PageType::kDictionaryPage;
  dict.dictionary_page = DictionaryPageHeader{1, Encoding::kPlain};
  PageHeader data;
  data.data_page = DataPageHeader{4096, Encoding::kRleDictionary, Encoding::kRle, Encoding::kRle};
  // The column is required, so the data page has no level sections. Its first byte is the index
  // bit width, 1, and a run of 4096 zeros follows, each pointing at the one dictionary entry.
  std::string pages = Page(dict, std::string(reinterpret_cast<const char*>(&big_len), 4) + big) +
                      Page(data, std::string(1, '\x01') + RleRun(4096, 0));
  auto copies =
      ReadFile(OneColumnFile("message m { required binary x; }", PhysicalType::kByteArray, pages, 4096, true));
  ASSERT_FALSE(copies);
  EXPECT_NE(copies.error().Message().find("needs more memory than the reader allows"), std::string::npos)
      << copies.error().Message();

  const std::string good = WriteFile(SampleRows(1000), {.codec = Codec::kUncompressed});
  // The file reads under the default options, so the two failures below come from the tightened
  // limits.
  ASSERT_TRUE(ReadFile(good));
  ReaderOptions tight;
  tight.max_row_group_bytes = 20000;
  EXPECT_FALSE(ReadFile(good, tight));
  // Back to the defaults first, so that the page limit is tested without the row group limit.
  tight = {};
  tight.max_page_bytes = 100;
  EXPECT_FALSE(ReadFile(good, tight));
}

// Every single-byte change of a small file ends in rows or an error, never in a crash.
TEST(FileTest, EveryByteFlipIsSurvived) {
  const std::string good = WriteFile(SampleRows(6), {.codec = Codec::kSnappy});
  for (size_t i = 0; i < good.size(); ++i) {
    // The three masks flip the lowest bit, the highest bit and the whole byte. The highest one
    // also turns varint bytes into continued or final ones, which shifts the fields after them.
    for (char x : {'\x01', '\x80', '\xff'}) {
      // A fresh copy for each change keeps the damage to a single byte.
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ x);
      (void)ReadFile(bad);
    }
  }
}

TEST(FileTest, DataPagesWithUnknownEncodingsAreRefusedByName) {
  // One required int32 column of one value, in a DELTA_BINARY_PACKED page.
  auto schema = ParseSchemaDefinition("message m { required int32 x; }");
  ASSERT_TRUE(schema);
  PageHeader h;
  h.type = PageType::kDataPage;
  h.data_page = DataPageHeader{1, Encoding::kDeltaBinaryPacked, Encoding::kRle, Encoding::kRle};
  // Four bytes would be the right size for one plain int32, so the encoding is what sets this page
  // apart.
  h.uncompressed_page_size = h.compressed_page_size = 4;
  std::string page = EncodePageHeader(h) + std::string(4, '\0');
  FileMetaData m;
  m.schema = schema->Elements();
  m.num_rows = 1;
  ColumnMetaData c{
      PhysicalType::kInt32, {}, {"x"}, Codec::kUncompressed, 1, 0, static_cast<int64_t>(page.size()), 4, {}};
  m.row_groups.push_back(RowGroup{{ColumnChunk{4, c}}, 0, 1});
  std::string footer = EncodeFileMetaData(m);
  auto n = static_cast<uint32_t>(footer.size());
  std::string file = "PAR1" + page + footer;
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  auto read = ReadFile(file + "PAR1");
  ASSERT_FALSE(read);
  // The error names the column as well as the encoding, and its kind is unsupported rather than
  // corrupt.
  EXPECT_EQ(read.error().Message(), "column x: unsupported encoding DELTA_BINARY_PACKED");
  EXPECT_TRUE(errors::Is(read.error(), ErrUnsupported));
}

}  // namespace
}  // namespace vexmor::parquet
