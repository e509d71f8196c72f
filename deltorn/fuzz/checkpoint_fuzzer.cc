// Fuzz target of what a table's log hands the checkpoint code: the input is taken as a checkpoint
// file whose rows become actions (UnmarshalParquet), and as the "_last_checkpoint" record. Any
// input ends in actions or an error; a record that parses writes back as text that parses to it.
//
// Built and run for 20 s over corpus/ by the deltorn_checkpoint_fuzz test.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "deltorn/action/action.h"
#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/checkpoint_meta.h"
#include "platform/parquet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  vexmor::parquet::ReaderOptions options;
  options.max_page_bytes = size_t{16} << 20;
  options.max_row_group_bytes = size_t{64} << 20;
  auto reader =
      vexmor::parquet::FileReader::Open(std::make_unique<vexmor::parquet::MemorySource>(std::string(input)), options);
  for (int rows = 0; reader && rows < 100000; ++rows) {
    auto row = (*reader)->Next();
    if (!row) break;
    deltorn::action::SingleAction single;
    if (!deltorn::checkpoint::UnmarshalParquet(&single, *row)) {
      // An action read from a row has its log line form.
      if (auto act = single.Unwrap()) (void)deltorn::action::Json(*act);
    }
  }

  if (auto meta = deltorn::CheckpointMetaDataJSON::Parse(input)) {
    auto again = deltorn::CheckpointMetaDataJSON::Parse(meta->Json());
    if (!again || !(*again == *meta)) __builtin_trap();
  }
  return 0;
}
