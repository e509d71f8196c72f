// Decoding a mirror-creation body padded with n unknown keys, as the API's binding does it, for
// n = 1k, 10k, 100k: the time per key stays flat (the fitted O(N) has a small RMS). References in
// the same run: the JSON library's sorted tree of the same text (n log n), and its own
// insertion-ordered tree, which looks for every key among the earlier ones (n^2; 1k and 10k only).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/api/apiruntime/json.h"
#include "services/repoman/api/server.h"

namespace vexmor::repoman::api {
namespace {

std::string Body(int64_t keys) {
  std::string text = "{";
  for (int64_t i = 0; i < keys; ++i) text += fmt::format("\"k{:06}\":0,", i);
  text += R"("name":"copy1","region":"eu-west-1","storage_namespace":"s3://b/c"})";
  return text;
}

// Decodes a body of state.range(0) unknown keys with decode, once per iteration.
template <typename Decode>
void BM_Decode(benchmark::State& state, Decode decode) {
  const std::string text = Body(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(decode(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// What the API's binding does with a CreateMirror body.
CreateMirrorJSONRequestBody DecodeCreateBody(const std::string& text) {
  auto body = apiruntime::DecodeJSON<CreateMirrorJSONRequestBody>(text);
  if (!body) std::abort();
  return *body;
}

BENCHMARK_CAPTURE(BM_Decode, CreateBody, DecodeCreateBody)
    ->RangeMultiplier(10)
    ->Range(1'000, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Decode, ReferenceSortedTree, [](const std::string& t) { return nlohmann::json::parse(t); })
    ->RangeMultiplier(10)
    ->Range(1'000, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK_CAPTURE(BM_Decode, ReferenceLibraryOrderedTree,
                  [](const std::string& t) { return nlohmann::ordered_json::parse(t); })
    ->RangeMultiplier(10)
    ->Range(1'000, 10'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

}  // namespace
}  // namespace vexmor::repoman::api

BENCHMARK_MAIN();
