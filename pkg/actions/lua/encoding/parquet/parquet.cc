#include "pkg/actions/lua/encoding/parquet/parquet.h"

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
// call, and copying it would double a file of up to the state's memory cap outside that cap.
class ViewSource final : public pq::Source {
 public:
  explicit ViewSource(std::string_view data) : data_(data) {}
  Result<uint64_t> Size() override { return data_.size(); }
  Result<std::string> ReadAt(uint64_t offset, size_t n) override { return std::string(data_.substr(offset, n)); }

 private:
  std::string_view data_;
};

Result<int> GetSchemaFunction(lua_State* L) {
  size_t len = 0;
  const char* contents = luaL_checklstring(L, 1, &len);
  // The reader's structs live outside the state's memory cap, so they get only what the state
  // could still hold: a crafted footer cannot make a script allocate more than its cap allows.
  auto columns = GetSchema(std::string_view(contents, len), luart::State::Of(L).memory_headroom());
  if (!columns) return Fail(columns.error());
  return util::DeepPush(L, *columns);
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

Result<util::Value> GetSchema(std::string_view contents, size_t max_footer_memory) {
  pq::ReaderOptions options;
  options.max_footer_decoded_bytes = max_footer_memory;
  auto reader = pq::FileReader::Open(std::make_unique<ViewSource>(contents), options);
  if (!reader) return Fail(reader.error());
  const auto& elements = (*reader)->Metadata().schema;
  util::List columns;
  columns.reserve(elements.size());
  // The first element is the root, the message itself.
  for (size_t i = 1; i < elements.size(); ++i) {
    const auto& e = elements[i];
    columns.emplace_back(util::Map{
        {"name", e.name},
        {"type", e.type ? pq::PhysicalTypeName(*e.type) : std::string("N/A")},
    });
  }
  return util::Value(std::move(columns));
}

Error Open(lua_State* L) { return luart::OpenModule(L, "encoding/parquet", OpenParquet); }

}  // namespace vexmor::actions::lua::encoding::parquet
