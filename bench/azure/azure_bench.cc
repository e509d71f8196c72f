// Put and get of a 64 MiB object through the Azure adapter on azurite, next to the same bytes moved
// by one plain libcurl PUT (Put Blob) and GET on one kept connection, in the same run. Prints MiB
// per second for both and the ratio adapter / libcurl, from the medians of repetitions run in
// random order. The adapter's puts also report the buffers its copier held (peak_buffer_MiB), the
// bound of its memory: 4 buffers of 4 MiB whatever the object's size.
//
// Needs the azurite of scripts/test: VEXMOR_TEST_AZURE_ENDPOINT, VEXMOR_TEST_AZURE_ACCOUNT,
// VEXMOR_TEST_AZURE_KEY and VEXMOR_TEST_AZURE_CA.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "bench/support/ratio_reporter.h"
#include "pkg/block/azure/adapter.h"
#include "pkg/block/azure/copier.h"
#include "platform/azure/sharedkey.h"
#include "platform/httpclient/client.h"

namespace {

using namespace vexmor;
using namespace vexmor::block;
namespace adapter_azure = vexmor::block::azure;

constexpr size_t kObjectSize = size_t{64} << 20;
constexpr int64_t kMiB = 64;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

const std::shared_ptr<const std::string>& Payload() {
  static const auto data = [] {
    auto s = std::make_shared<std::string>(kObjectSize, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < s->size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(s->data() + i, &x, 8);
    }
    return std::shared_ptr<const std::string>(s);
  }();
  return data;
}

struct Fixture {
  params::Azure settings;
  std::string container;
  std::shared_ptr<adapter_azure::Adapter> adapter;
  ObjectPointer obj;
};

Fixture& Shared() {
  static Fixture f = [] {
    Fixture f;
    f.settings.StorageAccount = Env("VEXMOR_TEST_AZURE_ACCOUNT");
    f.settings.StorageAccessKey = Env("VEXMOR_TEST_AZURE_KEY");
    f.settings.TestEndpointURL = Env("VEXMOR_TEST_AZURE_ENDPOINT");
    f.container = fmt::format("bench-{}", ::getpid());
    auto http = httpclient::NewClient({.idle_conn_timeout = std::chrono::seconds(4), .follow_redirects = false,
                                       .ca_file = Env("VEXMOR_TEST_AZURE_CA")});
    auto adapter = adapter_azure::NewAdapter(context::Background(), f.settings, {adapter_azure::WithHTTPClient(http)});
    if (!adapter) std::abort();
    f.adapter = *adapter;
    auto service = f.adapter->Clients().NewServiceClient(f.settings.StorageAccount);
    if (!service || (*service)->NewContainerClient(f.container)->Create(context::Background())) std::abort();
    f.obj = ObjectPointer{"", fmt::format("https://{}.blob.core.windows.net/{}", f.settings.StorageAccount, f.container),
                          "object", IdentifierTypeRelative};
    return f;
  }();
  return f;
}

// One libcurl handle, so that its connection is kept from one transfer to the next.
class PlainCurl {
 public:
  PlainCurl() : h_(curl_easy_init()) {}
  ~PlainCurl() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(list_);
  }
  PlainCurl(const PlainCurl&) = delete;
  PlainCurl& operator=(const PlainCurl&) = delete;

  bool Put(const std::string& blob, const std::string& data) {
    Reset("PUT", blob, {{"x-ms-blob-type", "BlockBlob"}, {"Content-Length", std::to_string(data.size())}});
    struct Source {
      const std::string* data;
      size_t pos;
    } src{&data, 0};
    curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h_, CURLOPT_READDATA, &src);
    curl_easy_setopt(h_, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
      auto* s = static_cast<Source*>(p);
      const size_t take = std::min(size * n, s->data->size() - s->pos);
      std::memcpy(buf, s->data->data() + s->pos, take);
      s->pos += take;
      return take;
    });
    return Perform() == 201;
  }

  bool Get(const std::string& blob, size_t& received) {
    Reset("GET", blob, {});
    received = 0;
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* p) -> size_t {
      *static_cast<size_t*>(p) += size * n;
      return size * n;
    });
    return Perform() == 200;
  }

 private:
  void Reset(const std::string& method, const std::string& blob,
             std::vector<std::pair<std::string, std::string>> headers) {
    const Fixture& f = Shared();
    curl_easy_reset(h_);
    const std::string path = f.settings.TestEndpointURL.substr(f.settings.TestEndpointURL.find('/', 8)) + "/" +
                             f.container + "/" + blob;
    url_ = f.settings.TestEndpointURL + "/" + f.container + "/" + blob;
    headers.emplace_back("x-ms-version", std::string(vexmor::azure::kServiceVersion));
    headers.emplace_back("x-ms-date", vexmor::azure::HTTPDate(std::chrono::system_clock::now()));
    auto key = vexmor::azure::SharedKeyCredential::New(f.settings.StorageAccount, f.settings.StorageAccessKey);
    headers.emplace_back("Authorization",
                         vexmor::azure::SharedKeyAuthorization({method, path, {}, headers}, *key));
    curl_slist_free_all(list_);
    list_ = nullptr;
    for (const auto& [name, value] : headers) {
      if (name != "Content-Length") list_ = curl_slist_append(list_, (name + ": " + value).c_str());
    }
    list_ = curl_slist_append(list_, "Expect:");
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list_);
    curl_easy_setopt(h_, CURLOPT_CAINFO, Env("VEXMOR_TEST_AZURE_CA").c_str());
  }
  long Perform() {
    long code = 0;
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  CURL* h_;
  curl_slist* list_ = nullptr;
  std::string url_;
};

void BM_AdapterPut(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    StringReader r(Payload());
    if (!f.adapter->Put(context::Background(), f.obj, static_cast<int64_t>(kObjectSize), r, {})) {
      state.SkipWithError("put failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
  state.counters["peak_buffer_MiB"] = adapter_azure::PeakCopierBuffers() * 4.0;
}

void BM_CurlPut(benchmark::State& state) {
  PlainCurl curl;
  for (auto _ : state) {
    if (!curl.Put("plain", *Payload())) {
      state.SkipWithError("put failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_AdapterGet(benchmark::State& state) {
  Fixture& f = Shared();
  StringReader r(Payload());
  if (!f.adapter->Put(context::Background(), f.obj, static_cast<int64_t>(kObjectSize), r, {})) std::abort();
  std::vector<char> buf(256 << 10);
  for (auto _ : state) {
    auto got = f.adapter->Get(context::Background(), f.obj);
    size_t total = 0;
    for (;;) {
      auto n = got ? (*got)->Read(buf) : Result<size_t>(Fail(got.error()));
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != kObjectSize) {
      state.SkipWithError("get failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_CurlGet(benchmark::State& state) {
  PlainCurl curl;
  if (!curl.Put("plain", *Payload())) std::abort();
  for (auto _ : state) {
    size_t received = 0;
    if (!curl.Get("plain", received) || received != kObjectSize) {
      state.SkipWithError("get failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

BENCHMARK(BM_AdapterPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdapterGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (Env("VEXMOR_TEST_AZURE_ENDPOINT").empty()) {
    fmt::print(stderr, "VEXMOR_TEST_AZURE_ENDPOINT is not set: start azurite as scripts/test does and export its "
                       "VEXMOR_TEST_AZURE_* variables\n");
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return vexmor::bench::RunWithRatios(
      argc, argv,
      {{"put 64 MiB: adapter / libcurl", "BM_AdapterPut", "BM_CurlPut"},
       {"get 64 MiB: adapter / libcurl", "BM_AdapterGet", "BM_CurlGet"}},
      "MiB", {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
