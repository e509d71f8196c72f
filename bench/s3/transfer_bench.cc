// GET and PUT of a 64 MiB object against s3rver through the S3 adapter, and the same transfers
// made by bare requests of the shared HTTP client through pre-signed URLs of the same objects, in one
// run. Prints MiB per second for both and the ratio adapter / plain, from the medians of repetitions run in random
// order. Needs VEXMOR_TEST_S3_ENDPOINT (and VEXMOR_TEST_S3_BUCKET), as scripts/test exports them.

#include <cstdlib>
#include <optional>
#include <span>

#include <benchmark/benchmark.h>

#include "bench/support/plain_transfer.h"
#include "bench/support/ratio_reporter.h"
#include "pkg/block/s3/adapter.h"
#include "platform/httpclient/client.h"

namespace {

using namespace vexmor;

// The object's size in bytes: 64 << 20 = 67,108,864.
constexpr size_t kObjectSize = size_t{64} << 20;
// The same size in MiB, counted as items per iteration so that items per second reads as MiB per
// second. It must change together with kObjectSize and the labels in main.
constexpr int64_t kMiB = 64;

// An empty variable counts as unset, so main's test for an empty endpoint covers both cases.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

const std::shared_ptr<const std::string>& Data() { return bench::IncompressiblePayload(kObjectSize); }

// Built on the first call and kept for the whole process, so every benchmark and the URL signing
// share one adapter. A failed construction ends the run, since nothing here can be measured
// without it.
block::s3::Adapter& Adapter() {
  static const std::shared_ptr<block::s3::Adapter> adapter = [] {
    block::params::S3 s;
    s.Region = "us-east-1";
    s.Endpoint = Env("VEXMOR_TEST_S3_ENDPOINT", "");
    // Path style puts the bucket in the URL's path, so the endpoint's host needs no name per
    // bucket.
    s.ForcePathStyle = true;
    s.Credentials = {"S3RVER", "S3RVER", ""};
    auto a = block::s3::NewAdapter(context::Background(), s, {block::s3::WithDiscoverBucketRegion(false)});
    if (!a) {
      fmt::print(stderr, "adapter: {}\n", a.error().Message());
      std::exit(1);
    }
    return *a;
  }();
  return *adapter;
}

block::ObjectPointer Object(const std::string& name) {
  return {"bench", "s3://" + Env("VEXMOR_TEST_S3_BUCKET", "vexmor-test") + "/bench", name,
          block::IdentifierTypeRelative};
}

// The mode has to fit the request made later: Write for PUT, Read for GET. Callers sign once and
// reuse the URL in every iteration.
std::string PresignedURL(const std::string& name, block::PreSignMode mode) {
  auto url = Adapter().GetPreSignedURL(context::Background(), Object(name), mode, "");
  if (!url) {
    fmt::print(stderr, "pre-sign: {}\n", url.error().Message());
    std::exit(1);
  }
  return url->URL;
}

void PutThroughAdapter(const std::string& name) {
  // A new reader for each upload, so each one starts at the payload's first byte.
  block::StringReader r(Data());
  auto put = Adapter().Put(context::Background(), Object(name), static_cast<int64_t>(kObjectSize), r, {});
  if (!put) {
    fmt::print(stderr, "put: {}\n", put.error().Message());
    std::exit(1);
  }
}

// The reference: bare requests through one pooled client, as the adapter keeps one.
httpclient::Doer& Plain() {
  static const std::shared_ptr<httpclient::Doer> http = httpclient::NewClient({});
  return *http;
}

// want_bytes: the body the answer must carry, when it matters.
void PlainOrExit(const char* method, const std::string& url, const std::string* body,
                 std::optional<size_t> want_bytes) {
  auto answer = bench::PlainTransfer(Plain(), method, url, {}, body);
  // The order matters: answer is dereferenced only after it is known to hold a value. A status of
  // 0 in the message below means that no answer came, and an empty error text that one came but
  // was not accepted.
  if (!answer || answer->status != 200 || (want_bytes && answer->body_bytes != *want_bytes)) {
    fmt::print(stderr, "plain {}: {} (status {})\n", method, answer ? "" : answer.error().Message(),
               answer ? answer->status : 0);
    std::exit(1);
  }
}

void BM_PutAdapter(benchmark::State& state) {
  for (auto _ : state) PutThroughAdapter("put-adapter");
  // Ten iterations count as 640 items, that is 640 MiB.
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_PutPlain(benchmark::State& state) {
  // Signed before the loop, so the timing covers the transfer alone.
  const std::string url = PresignedURL("put-plain", block::PreSignModeWrite);
  for (auto _ : state) PlainOrExit("PUT", url, Data().get(), std::nullopt);
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_GetAdapter(benchmark::State& state) {
  // The upload stays outside the timed loop. Both GET benchmarks store the object themselves, so
  // either can run alone or first.
  PutThroughAdapter("get");
  // One 1 MiB buffer is overwritten by each read, so a pass takes at least 64 reads and never
  // holds the whole object.
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    auto r = Adapter().Get(context::Background(), Object("get"));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    size_t total = 0;
    for (;;) {
      auto n = (*r)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        return;
      }
      // A read of zero bytes marks the end of the object.
      if (*n == 0) break;
      total += *n;
    }
    if (total != kObjectSize) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_GetPlain(benchmark::State& state) {
  PutThroughAdapter("get");
  const std::string url = PresignedURL("get", block::PreSignModeRead);
  // Passing the expected size makes a truncated body end the run instead of counting as a fast
  // transfer.
  for (auto _ : state) PlainOrExit("GET", url, nullptr, kObjectSize);
  state.SetItemsProcessed(state.iterations() * kMiB);
}

// Rates are taken from wall time, because a transfer spends much of its time waiting on the
// network, which CPU time leaves out.
BENCHMARK(BM_PutAdapter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetAdapter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (Env("VEXMOR_TEST_S3_ENDPOINT", "").empty()) {
    fmt::print("VEXMOR_TEST_S3_ENDPOINT is not set: start s3rver (see scripts/test) and export its address\n");
    // Exits with success, so a run without the endpoint is not reported as a failure.
    return 0;
  }
  return vexmor::bench::RunWithRatios(argc, argv,
                                      {{"GET 64 MiB: adapter / plain", "BM_GetAdapter", "BM_GetPlain"},
                                       {"PUT 64 MiB: adapter / plain", "BM_PutAdapter", "BM_PutPlain"}},
                                      "MiB",
                                      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
