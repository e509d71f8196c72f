#include "pkg/actions/lua/encoding/parquet/parquet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"
#include "platform/parquet/reader.h"

namespace vexmor::actions::lua::encoding::parquet {
namespace {

namespace pq = ::vexmor::parquet;

// The script's string, read where it lies: it stays on the stack as the argument for the whole
// call. The reader still copies the footer out of it, which the limits below pay for.
class ViewSource final : public pq::Source {
 public:
  explicit ViewSource(std::string_view data) : data_(data) {}
  Result<uint64_t> Size() override { return data_.size(); }
  Result<std::string> ReadAt(uint64_t offset, size_t n) override { return std::string(data_.substr(offset, n)); }

 private:
  std::string_view data_;
};

// A block's bookkeeping in the allocator, counted once for each allocation of the schema tree.
constexpr size_t kBlockOverhead = 16;
// What one schema element may cost in the tree the reader builds from the decoded footer: its node,
// and for a leaf a column (in a vector that may hold up to three times its size while it grows)
// with a path as deep as the reader allows.
constexpr size_t kTreeBytesPerElement =
    sizeof(pq::Node) + 3 * sizeof(pq::Column) + pq::kMaxSchemaDepth * sizeof(const pq::Node*) + 2 * kBlockOverhead;
// A decoded element in a vector that may hold up to three times its size while it grows.
constexpr size_t kDecodedBytesPerElement = 3 * sizeof(pq::SchemaElement);

// The reader's copies live outside the state's memory cap: the footer's bytes, the structs decoded
// from them and the schema tree built from those. Together they get half of what the state may
// still allocate; the other half is left for the list the script receives, which the state counts
// itself. Footer bytes can come back as strings in the decoded structs and again in the tree, each
// time with a block of their own, so the footer gets a tenth of that half. Each decoded schema
// element becomes a node of the tree, so the decoding is allowed only as many elements as leave
// room for their nodes.
pq::ReaderOptions LimitsWithin(size_t room) {
  const size_t native = room / 2;
  pq::ReaderOptions options;
  options.max_footer_bytes = std::min(options.max_footer_bytes, native / 10);
  const size_t structs = native - 5 * options.max_footer_bytes;
  options.max_footer_decoded_bytes =
      structs / (kDecodedBytesPerElement + kTreeBytesPerElement) * sizeof(pq::SchemaElement);
  return options;
}

// How many elements go into the list between two looks at the deadline.
constexpr size_t kElementsBetweenChecks = 4096;

// Pushes the elements after the root as a list of {name, type} maps. The list is made in the state
// straight from the reader's elements, with no native copy of its own beside them.
int PushColumns(lua_State* L, const std::vector<pq::SchemaElement>& elements) {
  luart::State& st = luart::State::Of(L);
  lua_pushcfunction(L, util::LuaArray);
  lua_createtable(L, static_cast<int>(std::min<size_t>(elements.size(), INT32_MAX)), 0);
  lua_call(L, 1, 1);
  // The first element is the root, the message itself.
  for (size_t i = 1; i < elements.size(); ++i) {
    if (i % kElementsBetweenChecks == 0 && st.Interrupted()) luaL_error(L, "%s", st.interrupt_message());
    const pq::SchemaElement& e = elements[i];
    // The type's name is copied out before anything here may raise, which would skip a destructor.
    std::array<char, 32> type;
    size_t type_len = 0;
    {
      const std::string name = e.type ? pq::PhysicalTypeName(*e.type) : std::string("N/A");
      type_len = std::min(name.size(), type.size());
      std::memcpy(type.data(), name.data(), type_len);
    }
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, e.name.data(), e.name.size());
    lua_setfield(L, -2, "name");
    lua_pushlstring(L, type.data(), type_len);
    lua_setfield(L, -2, "type");
    lua_rawseti(L, -2, static_cast<lua_Integer>(i));
  }
  return 1;
}

Result<int> GetSchemaFunction(lua_State* L) {
  size_t len = 0;
  const char* contents = luaL_checklstring(L, 1, &len);
  auto reader = pq::FileReader::Open(std::make_unique<ViewSource>(std::string_view(contents, len)),
                                     LimitsWithin(luart::State::Of(L).memory_headroom()));
  if (!reader) return Fail(reader.error());
  const auto& elements = (*reader)->Metadata().schema;
  if (Error err = luart::Protected(L, 0, 1, [&](lua_State* S) { return PushColumns(S, elements); })) {
    return Fail(err);
  }
  return 1;
}

int OpenParquet(lua_State* L) {
  const luaL_Reg functions[] = {
      {"get_schema", luart::Function<GetSchemaFunction>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Error Open(lua_State* L) { return luart::OpenModule(L, "encoding/parquet", OpenParquet); }

}  // namespace vexmor::actions::lua::encoding::parquet
