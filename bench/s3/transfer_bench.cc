// GET and PUT of a 64 MiB object against s3rver through the S3 adapter, and the same transfers
// made by plain libcurl through pre-signed URLs of the same objects, in one run. Prints MiB per
// second for both and the ratio adapter / libcurl, from the medians of repetitions run in random
// order. Needs VEXMOR_TEST_S3_ENDPOINT (and VEXMOR_TEST_S3_BUCKET), as scripts/test exports them.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <span>

#include "bench/support/ratio_reporter.h"
#include "pkg/block/s3/adapter.h"

namespace {

using namespace vexmor;

constexpr size_t kObjectSize = size_t{64} << 20;
constexpr int64_t kMiB = 64;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

const std::string& Data() {
  static const std::string data = [] {
    std::string d(kObjectSize, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < d.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // incompressible, like stored data
      std::memcpy(d.data() + i, &x, 8);
    }
    return d;
  }();
  return data;
}

block::s3::Adapter& Adapter() {
  static const std::shared_ptr<block::s3::Adapter> adapter = [] {
    block::params::S3 s;
    s.Region = "us-east-1";
    s.Endpoint = Env("VEXMOR_TEST_S3_ENDPOINT", "");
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

std::string PresignedURL(const std::string& name, block::PreSignMode mode) {
  auto url = Adapter().GetPreSignedURL(context::Background(), Object(name), mode, "");
  if (!url) {
    fmt::print(stderr, "pre-sign: {}\n", url.error().Message());
    std::exit(1);
  }
  return url->URL;
}

void PutThroughAdapter(const std::string& name) {
  block::StringReader r(Data());
  auto put = Adapter().Put(context::Background(), Object(name), static_cast<int64_t>(kObjectSize), r, {});
  if (!put) {
    fmt::print(stderr, "put: {}\n", put.error().Message());
    std::exit(1);
  }
}

// ---- the reference: one easy handle kept across iterations, as a pooled client keeps it ----

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t take = std::min(size * n, up->data->size() - up->pos);
  std::memcpy(buf, up->data->data() + up->pos, take);
  up->pos += take;
  return take;
}

size_t CountBody(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

CURL* Handle() {
  static CURL* h = curl_easy_init();
  return h;
}

void Check(CURLcode code, const char* what) {
  long status = 0;
  curl_easy_getinfo(Handle(), CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status != 200) {
    fmt::print(stderr, "libcurl {}: {} (status {})\n", what, curl_easy_strerror(code), status);
    std::exit(1);
  }
}

void BM_PutAdapter(benchmark::State& state) {
  for (auto _ : state) PutThroughAdapter("put-adapter");
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_PutCurl(benchmark::State& state) {
  const std::string url = PresignedURL("put-curl", block::PreSignModeWrite);
  for (auto _ : state) {
    Upload up{&Data()};
    CURL* h = Handle();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kObjectSize));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    size_t answered = 0;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CountBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answered);
    Check(curl_easy_perform(h), "PUT");
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_GetAdapter(benchmark::State& state) {
  PutThroughAdapter("get");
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
      if (*n == 0) break;
      total += *n;
    }
    if (total != kObjectSize) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_GetCurl(benchmark::State& state) {
  PutThroughAdapter("get");
  const std::string url = PresignedURL("get", block::PreSignModeRead);
  for (auto _ : state) {
    CURL* h = Handle();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    size_t total = 0;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CountBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
    Check(curl_easy_perform(h), "GET");
    if (total != kObjectSize) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

BENCHMARK(BM_PutAdapter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetAdapter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (Env("VEXMOR_TEST_S3_ENDPOINT", "").empty()) {
    fmt::print("VEXMOR_TEST_S3_ENDPOINT is not set: start s3rver (see scripts/test) and export its address\n");
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = vexmor::bench::RunWithRatios(
      argc, argv,
      {{"GET 64 MiB: adapter / libcurl", "BM_GetAdapter", "BM_GetCurl"},
       {"PUT 64 MiB: adapter / libcurl", "BM_PutAdapter", "BM_PutCurl"}},
      "MiB", {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
  curl_easy_cleanup(Handle());
  return rc;
}
