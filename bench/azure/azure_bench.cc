// Put and get of a 64 MiB object through the Azure adapter on azurite, next to the same bytes moved
// by one bare PUT (Put Blob) and GET of the shared HTTP client on one kept connection, in the same
// run. Prints MiB per second for both and the ratio adapter / plain, from the medians of repetitions run in
// random order. The adapter's puts also report the buffers its copier held (peak_buffer_MiB), the
// bound of its memory: 4 buffers of 4 MiB whatever the object's size.
//
// Needs the azurite of scripts/test: VEXMOR_TEST_AZURE_ENDPOINT, VEXMOR_TEST_AZURE_ACCOUNT,
// VEXMOR_TEST_AZURE_KEY and VEXMOR_TEST_AZURE_CA.

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/plain_transfer.h"
#include "bench/support/ratio_reporter.h"
#include "pkg/block/azure/adapter.h"
#include "pkg/block/azure/copier.h"
#include "platform/azure/sharedkey.h"
#include "platform/httpclient/client.h"

namespace {

using namespace vexmor;
using namespace vexmor::block;
namespace adapter_azure = vexmor::block::azure;

// Times whole uploads and downloads of one payload along two paths into the same container. The
// adapter path calls Put and Get on an adapter held by a fixture that is built on first use; the
// plain path signs and sends single requests itself, taking account, endpoint and container from
// that same fixture. The two write different blobs, "object" and "plain", so neither overwrites
// the other's data. Each get benchmark uploads its own blob before its loop, so the benchmarks can
// run in any order.
constexpr size_t kObjectSize = size_t{64} << 20;
// Items counted per iteration: the object's size in MiB, so that items per second read as MiB per
// second. It must change together with kObjectSize (64 << 20 = 67,108,864 bytes).
constexpr int64_t kMiB = 64;

// An unset variable reads as empty, because a std::string must not be built from a null pointer;
// main relies on this to detect a missing endpoint.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

const std::shared_ptr<const std::string>& Payload() { return bench::IncompressiblePayload(kObjectSize); }

struct Fixture {
  params::Azure settings;
  std::string container;
  std::shared_ptr<adapter_azure::Adapter> adapter;
  ObjectPointer obj;
};

// The static is initialised by the first caller and then shared. The process id in the container
// name keeps runs against one azurite apart, since creating a container that already exists would
// fail and abort the run.
Fixture& Shared() {
  static Fixture f = [] {
    Fixture f;
    f.settings.StorageAccount = Env("VEXMOR_TEST_AZURE_ACCOUNT");
    f.settings.StorageAccessKey = Env("VEXMOR_TEST_AZURE_KEY");
    f.settings.TestEndpointURL = Env("VEXMOR_TEST_AZURE_ENDPOINT");
    f.container = fmt::format("bench-{}", ::getpid());
    auto http = httpclient::NewClient({.idle_conn_timeout = std::chrono::seconds(4),
                                       .follow_redirects = false,
                                       .ca_file = Env("VEXMOR_TEST_AZURE_CA")});
    auto adapter = adapter_azure::NewAdapter(context::Background(), f.settings, {adapter_azure::WithHTTPClient(http)});
    if (!adapter) std::abort();
    f.adapter = *adapter;
    auto service = f.adapter->Clients().NewServiceClient(f.settings.StorageAccount);
    if (!service || (*service)->NewContainerClient(f.container)->Create(context::Background())) std::abort();
    f.obj =
        ObjectPointer{"", fmt::format("https://{}.blob.core.windows.net/{}", f.settings.StorageAccount, f.container),
                      "object", IdentifierTypeRelative};
    return f;
  }();
  return f;
}

// Bare Put Blob and Get Blob requests signed with the account key, through one pooled client.
class PlainBlob {
 public:
  PlainBlob()
      : http_(httpclient::NewClient({.idle_conn_timeout = std::chrono::seconds(4),
                                     .follow_redirects = false,
                                     .ca_file = Env("VEXMOR_TEST_AZURE_CA")})) {}

  bool Put(const std::string& blob, const std::string& data) {
    // Content-Length is listed here for the signature, which covers it; Send leaves it out of the
    // headers it passes on.
    auto answer =
        Send("PUT", blob, {{"x-ms-blob-type", "BlockBlob"}, {"Content-Length", std::to_string(data.size())}}, &data);
    return answer && answer->status == 201;
  }

  bool Get(const std::string& blob, size_t& received) {
    auto answer = Send("GET", blob, {}, nullptr);
    // Set on both outcomes, so the caller never compares a count left over from an earlier
    // request.
    received = answer ? answer->body_bytes : 0;
    return answer && answer->status == 200;
  }

 private:
  Result<bench::PlainAnswer> Send(const std::string& method, const std::string& blob,
                                  std::vector<std::pair<std::string, std::string>> headers, const std::string* body) {
    const Fixture& f = Shared();
    const std::string path =
        f.settings.TestEndpointURL.substr(f.settings.TestEndpointURL.find('/', 8)) + "/" + f.container + "/" + blob;
    headers.emplace_back("x-ms-version", std::string(vexmor::azure::kServiceVersion));
    headers.emplace_back("x-ms-date", vexmor::azure::HTTPDate(std::chrono::system_clock::now()));
    auto key = vexmor::azure::SharedKeyCredential::New(f.settings.StorageAccount, f.settings.StorageAccessKey);
    // Signing comes after the version and date are added, because the signature covers the x-ms-
    // headers; a header of that kind added later would make the service refuse the request.
    headers.emplace_back("Authorization", vexmor::azure::SharedKeyAuthorization({method, path, {}, headers}, *key));
    httpclient::Header header;
    // The client sets Content-Length from the body itself.
    for (const auto& [name, value] : headers) {
      if (name != "Content-Length") header.Add(name, value);
    }
    return bench::PlainTransfer(*http_, method, f.settings.TestEndpointURL + "/" + f.container + "/" + blob,
                                std::move(header), body);
  }

  std::shared_ptr<httpclient::Doer> http_;
};

void BM_AdapterPut(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    // Put reads the reader to its end, so each iteration needs a new one over the same shared
    // payload.
    StringReader r(Payload());
    if (!f.adapter->Put(context::Background(), f.obj, static_cast<int64_t>(kObjectSize), r, {})) {
      state.SkipWithError("put failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
  state.counters["peak_buffer_MiB"] = adapter_azure::PeakCopierBuffers() * 4.0;
}

void BM_PlainPut(benchmark::State& state) {
  PlainBlob plain;
  for (auto _ : state) {
    if (!plain.Put("plain", *Payload())) {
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
      // A failed Get is turned into a failed read, so that a failed open, a failed read and the
      // end of the data all leave the loop here. The size check below then tells a full download
      // from the rest: a failed open leaves total at 0.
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

void BM_PlainGet(benchmark::State& state) {
  PlainBlob plain;
  if (!plain.Put("plain", *Payload())) std::abort();
  for (auto _ : state) {
    size_t received = 0;
    if (!plain.Get("plain", received) || received != kObjectSize) {
      state.SkipWithError("get failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

// Real time is used for all four, since a transfer spends much of its time waiting on the network,
// which CPU time would not show.
BENCHMARK(BM_AdapterPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdapterGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Leaves with status 0 before any benchmark runs, so the fixture never gets to abort for want of
  // an endpoint.
  if (Env("VEXMOR_TEST_AZURE_ENDPOINT").empty()) {
    fmt::print(stderr,
               "VEXMOR_TEST_AZURE_ENDPOINT is not set: start azurite as scripts/test does and export its "
               "VEXMOR_TEST_AZURE_* variables\n");
    return 0;
  }
  return vexmor::bench::RunWithRatios(argc, argv,
                                      {{"put 64 MiB: adapter / plain", "BM_AdapterPut", "BM_PlainPut"},
                                       {"get 64 MiB: adapter / plain", "BM_AdapterGet", "BM_PlainGet"}},
                                      "MiB",
                                      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
