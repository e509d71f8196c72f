#pragma once
// The data files of the Delta benchmarks' tables: one add per index, in a table partitioned by
// "date", with a path, partition value, size and statistics as writers record them.

#include <fmt/format.h>

#include "deltorn/action/action.h"

namespace vexmor::bench {

inline deltorn::action::AddFile SampleAddFile(int i) {
  deltorn::action::AddFile add;
  const std::string date = fmt::format("2026-{:02}-{:02}", i % 12 + 1, i % 28 + 1);
  add.Path = fmt::format("date={}/part-{:06}-{:08x}.snappy.parquet", date, i, i * 2654435761u);
  add.PartitionValues = deltorn::action::PartitionMap{{"date", date}};
  add.Size = 1000000 + i;
  add.ModificationTime = 1700000000000 + i;
  add.DataChange = true;
  add.Stats =
      fmt::format(R"({{"numRecords":{},"minValues":{{"id":{}}},"maxValues":{{"id":{}}},"nullCount":{{"id":0}}}})",
                  i % 1000, i, i + 999);
  return add;
}

}  // namespace vexmor::bench
