/*
 * Runs Lua scripts that call get_schema on Parquet files held in global strings. The files are
 * either fixtures read from disk or footers built here: Root, Group and Leaf make the flat,
 * depth-first element list, FileOf encodes and frames it, and SetGlobal hands the bytes to the
 * state. Globals must be set before ExpectScripts, since the scripts name them. The cases cover
 * plain listings, malformed files, and footers too large for the state's remaining memory.
 */
#include "pkg/actions/lua/encoding/parquet/parquet.h"

#include <filesystem>
#include <fstream>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "platform/parquet/format.h"

namespace vexmor::actions::lua::encoding::parquet {
namespace {

namespace pq = ::vexmor::parquet;

// A file that cannot be opened yields an empty string here, so a missing fixture shows up later as
// the reader's "file too small" error.
std::string Fixture(const char* name) {
  std::ifstream in(std::filesystem::path(VEXMOR_SOURCE_ROOT) / "platform/parquet/testdata" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A file of nothing but the footer that meta encodes.
std::string FileOf(const pq::FileMetaData& meta) {
  const std::string footer = pq::EncodeFileMetaData(meta);
  const auto len = static_cast<uint32_t>(footer.size());
  std::string file = "PAR1" + footer;
  // The footer's length goes in low byte first: 300, or 0x12C, becomes 2C 01 00 00. The shift
  // binds tighter than the mask, so each pass takes one byte.
  for (int shift = 0; shift < 32; shift += 8) file += static_cast<char>(len >> shift & 0xFF);
  return file + "PAR1";
}

pq::SchemaElement Root(std::string name, int32_t children) {
  pq::SchemaElement e;
  e.name = std::move(name);
  // A zero count leaves num_children unset, which Leaf relies on when it builds on Group. An
  // element with neither a type nor children can still be made this way, as the childless root
  // below is.
  if (children > 0) e.num_children = children;
  return e;
}

// Differs from a root only by its repetition. With no type set, it is listed as "N/A".
pq::SchemaElement Group(std::string name, int32_t children) {
  pq::SchemaElement e = Root(std::move(name), children);
  e.repetition = pq::Repetition::kOptional;
  return e;
}

pq::SchemaElement Leaf(std::string name, pq::PhysicalType type) {
  // Zero children keeps the count unset; the type is what makes the listing show a physical name.
  pq::SchemaElement e = Group(std::move(name), 0);
  e.type = type;
  return e;
}

class ParquetTest : public ModuleTest {
 protected:
  // Pushes by length, not as a C string, because file bytes include zeros, such as the high bytes
  // of a short footer's length.
  void SetGlobal(const char* name, const std::string& value) {
    lua_pushlstring(st_->L(), value.data(), value.size());
    lua_setglobal(st_->L(), name);
  }
};

// The columns as "name:type" words, and a check that the result is a list of two-key maps.
constexpr const char* kPrelude = R"(
  local P = require('encoding/parquet')
  local function words(file)
    local s = P.get_schema(file)
    assert(getmetatable(s)._is_array)
    local out = {}
    for i, c in ipairs(s) do
      local keys = 0
      for _ in pairs(c) do keys = keys + 1 end
      assert(keys == 2 and getmetatable(c) == nil)
      out[i] = c.name .. ':' .. c.type
    end
    return table.concat(out, ' ')
  end
  local function is(a, b) assert(a == b, a) end
)";

// The v1 and v2 fixtures must list the same columns, so the second script compares them with each
// other instead of repeating the list.
TEST_F(ParquetTest, ListsTheColumnsOfFilesOfOtherWriters) {
  SetGlobal("v2", Fixture("parquetjs_v2_snappy.parquet"));
  SetGlobal("v1", Fixture("parquetjs_v1_gzip.parquet"));
  SetGlobal("dict", Fixture("hyparquet_dictionary.parquet"));
  ExpectScripts(kPrelude, {
                              // Groups are entries of their own, before their children, and carry no type.
                              {"is(words(v2), 'id:INT64 small:INT32 flag:BOOLEAN ratio:DOUBLE name:BYTE_ARRAY tags:N/A "
                               "key_value:N/A key:BYTE_ARRAY value:BYTE_ARRAY names:N/A list:N/A element:BYTE_ARRAY "
                               "nested:N/A a:BYTE_ARRAY points:N/A x:INT32')",
                               ""},
                              {"is(words(v1), words(v2))", ""},
                              {"is(words(dict), 'city:BYTE_ARRAY n:INT64 opt:BYTE_ARRAY flag:BOOLEAN')", ""},
                          });
}

TEST_F(ParquetTest, ListsEveryElementAfterTheRoot) {
  using T = pq::PhysicalType;
  pq::FileMetaData two;
  two.schema = {Root("root", 2), Leaf("id", T::kInt64), Leaf("name", T::kByteArray)};
  SetGlobal("two", FileOf(two));
  pq::FileMetaData all;
  // The root counts 7 children although 8 elements follow: the list is depth-first, so "fixed" is
  // the one child of "g", and "s" is the root's seventh. The listing is flat and shows no such
  // nesting.
  all.schema = {Root("m", 7),
                Leaf("b", T::kBoolean),
                Leaf("i", T::kInt32),
                Leaf("t", T::kInt96),
                Leaf("f", T::kFloat),
                Leaf("d", T::kDouble),
                Group("g", 1),
                Leaf("fixed", T::kFixedLenByteArray),
                Leaf("s", T::kByteArray)};
  // Index 7 is "fixed", counting the root as 0; a fixed-length byte array needs its width.
  // Inserting an element before it means moving this index.
  all.schema[7].type_length = 16;
  SetGlobal("all", FileOf(all));
  // PushColumns starts at index 1, so a root alone gives an empty list, still marked as an array,
  // which words() joins to an empty string.
  pq::FileMetaData none;
  none.schema = {Root("m", 0)};
  SetGlobal("none", FileOf(none));
  ExpectScripts(kPrelude, {
                              {"is(words(two), 'id:INT64 name:BYTE_ARRAY')", ""},
                              {"is(words(all), 'b:BOOLEAN i:INT32 t:INT96 f:FLOAT d:DOUBLE g:N/A "
                               "fixed:FIXED_LEN_BYTE_ARRAY s:BYTE_ARRAY')",
                               ""},
                              {"is(words(none), '')", ""},
                          });
}

TEST_F(ParquetTest, HostileInputEndsInTheReadersError) {
  // Forty groups of one child each, closed by a leaf, so the child counts all add up and only the
  // depth is wrong.
  pq::FileMetaData deep;
  deep.schema.push_back(Root("m", 1));
  for (int i = 0; i < 40; ++i) deep.schema.push_back(Group("g", 1));
  deep.schema.push_back(Leaf("x", pq::PhysicalType::kInt32));
  SetGlobal("deep", FileOf(deep));
  pq::FileMetaData orphan;
  // The root promises three children but one element follows.
  orphan.schema = {Root("m", 3), Leaf("x", pq::PhysicalType::kInt32)};
  SetGlobal("orphan", FileOf(orphan));
  SetGlobal("v2", Fixture("parquetjs_v2_snappy.parquet"));
  // The number argument is accepted as a string by Lua's conversion; its 14 digits are long enough
  // to pass the size check and fail on the magic bytes. The 'PAR1' plus v2:sub(-40) case keeps the
  // real length field and closing magic, so the stated footer no longer fits in the 44 bytes left.
  ExpectScripts(
      "local P = require('encoding/parquet')",
      {
          {"P.get_schema('')", "t:1: corrupt parquet file: file too small for a parquet file"},
          {"P.get_schema(12345678901234)", "t:1: corrupt parquet file: not a parquet file (magic bytes missing)"},
          {"P.get_schema(('not parquet at all'):rep(10))",
           "t:1: corrupt parquet file: not a parquet file (magic bytes missing)"},
          // Truncated at either end.
          {"P.get_schema(v2:sub(1, -2))", "t:1: corrupt parquet file: not a parquet file (magic bytes missing)"},
          {"P.get_schema('PAR1' .. v2:sub(-40))", "t:1: corrupt parquet file: footer longer than the file"},
          {"P.get_schema('PAR1\\255\\255\\255\\255PAR1')", "t:1: corrupt parquet file: footer longer than the file"},
          // A schema list that claims four billion elements in a six-byte footer.
          {"P.get_schema('PAR1\\41\\252\\255\\255\\255\\255\\15\\7\\0\\0\\0PAR1')",
           "t:1: read footer: corrupt thrift data: list longer than the data left"},
          {"P.get_schema(deep)", "t:1: corrupt parquet file: schema nested deeper than 32 levels"},
          {"P.get_schema(orphan)", "t:1: corrupt parquet file: group m has more children than the schema has elements"},
          {"P.get_schema()", "t:1: bad argument #1 to 'get_schema' (string expected, got no value)"},
          {"P.get_schema({})", "t:1: bad argument #1 to 'get_schema' (string expected, got table)"},
      });
}

// The footer's copy, its decoded structs and the schema tree built from them live outside the
// state's memory cap; together they may take only half of what the state could still hold, so a
// schema or footer too big for the state is refused before it is built.
TEST_F(ParquetTest, ASchemaOrFooterLargerThanTheStateMayHoldIsRefused) {
  // With 16 MiB as the cap, the native copies get at most 8 MiB, and the footer a tenth of that,
  // at most 838,860 bytes.
  Open(context::Background(), {}, size_t{16} << 20);
  pq::FileMetaData wide;
  wide.schema.push_back(Root("m", 50000));
  // Many tiny elements: the encoded footer passes the byte limit, but the structs decoded from it
  // would not fit their share.
  for (int i = 0; i < 50000; ++i) wide.schema.push_back(Leaf("c", pq::PhysicalType::kInt32));
  SetGlobal("wide", FileOf(wide));
  pq::FileMetaData long_name;
  // The opposite shape: two elements, but a name of 1,048,576 bytes, which alone exceeds the
  // footer's limit, so it is refused before any decoding.
  long_name.schema = {Root("m", 1), Leaf(std::string(size_t{1} << 20, 'n'), pq::PhysicalType::kInt32)};
  SetGlobal("long_name", FileOf(long_name));
  pq::FileMetaData narrow;
  narrow.schema = {Root("m", 1), Leaf("x", pq::PhysicalType::kInt32)};
  SetGlobal("narrow", FileOf(narrow));
  // The limits come from the memory still free at each call, and the two big globals count against
  // it until the last script drops and collects them.
  ExpectScripts("local P = require('encoding/parquet')",
                {
                    {"P.get_schema(wide)",
                     "t:1: read footer: corrupt parquet file: footer decodes to more memory than the reader allows"},
                    {"P.get_schema(long_name)", "t:1: corrupt parquet file: footer larger than the reader allows"},
                    // Nothing is left behind: the state goes on.
                    {"wide, long_name = nil collectgarbage() assert(P.get_schema(narrow)[1].type == 'INT32')", ""},
                });
}

}  // namespace
}  // namespace vexmor::actions::lua::encoding::parquet
