// Object transfers through the vexmor client against s3rver, behind the fake vexmor server that
// hands out pre-signed URLs of s3rver: an upload of 64 MiB (address, PUT, link) and a download
// (GetObject answered by a redirect to the pre-signed URL, read as a stream), each next to the same
// transfer made by a bare request of the shared HTTP client to a pre-signed URL, in one run. Prints
// MiB per second for both and the ratio client / plain, from the medians of repetitions run in
// random order. Then one multipart upload and one download of 1 GiB through the client from a
// source generated as it is read, printing the peak resident memory they added: the transfers
// stream, so it stays far below the object's size. Needs VEXMOR_TEST_S3_ENDPOINT (and
// VEXMOR_TEST_S3_BUCKET), as scripts/test exports them.

#include <cstdlib>
#include <fstream>

#include <benchmark/benchmark.h>

#include "bench/support/plain_transfer.h"
#include "bench/support/ratio_reporter.h"
#include "pkg/block/s3/adapter.h"
#include "platform/httpclient/client.h"
#include "services/vexmorapi/vexmorapi.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace {

using namespace vexmor;

constexpr size_t kObjectSize = size_t{64} << 20;
constexpr int64_t kMiB = 64;
constexpr int64_t kLarge = int64_t{1} << 30;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

[[noreturn]] void Die(const std::string& what, const Error& err) {
  fmt::print(stderr, "{}: {}\n", what, err.Message());
  std::exit(1);
}

struct Setup {
  std::shared_ptr<block::Adapter> adapter;
  std::unique_ptr<test::fakevexmor::FakeVexmor> fake;
  std::shared_ptr<vexmorapi::APIVexmorClient> client;
  std::shared_ptr<api::apigen::ClientWithResponses> generated;
  std::string ns;
};

Setup& Bench() {
  static Setup* setup = [] {
    auto* s = new Setup;
    block::params::S3 p;
    p.Region = "us-east-1";
    p.Endpoint = Env("VEXMOR_TEST_S3_ENDPOINT", "");
    p.ForcePathStyle = true;
    p.Credentials = {"S3RVER", "S3RVER", ""};
    auto adapter = block::s3::NewAdapter(context::Background(), p, {block::s3::WithDiscoverBucketRegion(false)});
    if (!adapter) Die("adapter", adapter.error());
    s->adapter = *adapter;
    s->fake =
        std::make_unique<test::fakevexmor::FakeVexmor>(test::fakevexmor::FakeVexmor::Options{.storage = s->adapter});
    s->ns = "s3://" + Env("VEXMOR_TEST_S3_BUCKET", "vexmor-test") + "/bench-vexmorapi";
    s->fake->AddRepository("repo", s->ns);
    auto endpoint = api::apiruntime::ParseURL(s->fake->URL());
    auto generated = vexmorapi::GetClient("k", "s", {}, *endpoint);
    if (!generated) Die("client", generated.error());
    s->generated = *generated;
    s->client = vexmorapi::NewAPIVexmorClient(*generated, {});
    return s;
  }();
  return *setup;
}

const std::shared_ptr<const std::string>& Data() { return bench::IncompressiblePayload(kObjectSize); }

// The reference: bare requests through one pooled client, as the vexmor client keeps one for its
// transfers.
httpclient::Doer& Plain() {
  static const std::shared_ptr<httpclient::Doer> http = httpclient::NewClient({});
  return *http;
}

std::string Presigned(const std::string& key, block::PreSignMode mode) {
  auto url = Bench().adapter->GetPreSignedURL(
      context::Background(), {"", Bench().ns, Bench().ns + "/" + key, block::IdentifierTypeFull}, mode, "");
  if (!url) Die("pre-sign", url.error());
  return url->URL;
}

void UploadThroughClient(const std::string& path) {
  vexmorapi::StringSource source(Data());
  auto stats = Bench().client->Upload(context::Background(), "repo", "main", path, std::nullopt, "", source, true);
  if (!stats) Die("upload", stats.error());
}

// Reads the object as a stream; returns the bytes read.
int64_t DownloadThroughClient(const std::string& path) {
  auto body = Bench().client->GetObject(context::Background(), "repo", "main", {.Path = path, .Presign = true});
  if (!body) Die("download", body.error());
  std::string buf(size_t{1} << 20, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = (*body)->Read(buf.data(), buf.size());
    if (!n) Die("download", n.error());
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  (*body)->Close();
  return total;
}

void BM_UploadClient(benchmark::State& state) {
  for (auto _ : state) UploadThroughClient("upload-client");
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_UploadPlain(benchmark::State& state) {
  const std::string url = Presigned("upload-plain", block::PreSignModeWrite);
  for (auto _ : state) {
    auto answer = bench::PlainTransfer(Plain(), "PUT", url, {}, Data().get());
    if (!answer || answer->status != 200) Die("plain PUT", answer ? errors::New("status") : answer.error());
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_DownloadClient(benchmark::State& state) {
  UploadThroughClient("download");
  for (auto _ : state) {
    if (DownloadThroughClient("download") != static_cast<int64_t>(kObjectSize)) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

void BM_DownloadPlain(benchmark::State& state) {
  UploadThroughClient("download");
  const std::string url =
      Presigned(Bench().fake->GetObject("repo", "main", "download")->physical_address.substr(Bench().ns.size() + 1),
                block::PreSignModeRead);
  for (auto _ : state) {
    auto answer = bench::PlainTransfer(Plain(), "GET", url, {});
    if (!answer || answer->status != 200 || answer->body_bytes != kObjectSize) {
      Die("plain GET", answer ? errors::New("status or size") : answer.error());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMiB);
}

BENCHMARK(BM_UploadClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// A source of size bytes generated as they are read, at any offset: nothing of it is held.
class GeneratedSource final : public vexmorapi::ReadSeeker, public vexmorapi::ReaderAt {
 public:
  explicit GeneratedSource(int64_t size) : size_(size) {}
  Result<size_t> ReadAt(char* buf, size_t size, int64_t offset) const override {
    if (offset >= size_) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), size_ - offset));
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((offset + static_cast<int64_t>(i)) * 131 >> 3);
    return n;
  }
  Result<size_t> Read(char* buf, size_t size) override {
    auto n = ReadAt(buf, size, pos_);
    pos_ += static_cast<int64_t>(*n);
    return n;
  }
  Result<int64_t> Seek(int64_t offset, vexmorapi::Whence whence) override {
    pos_ = (whence == vexmorapi::Whence::kStart ? 0 : whence == vexmorapi::Whence::kCurrent ? pos_ : size_) + offset;
    return pos_;
  }

 private:
  const int64_t size_;
  int64_t pos_ = 0;
};

// The process's peak resident set so far, in MiB (VmHWM).
int64_t PeakRSSMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) / 1024;
  }
  return -1;
}

void ReportLargeTransferMemory() {
  const int64_t before = PeakRSSMiB();
  GeneratedSource source(kLarge);
  auto stats = vexmorapi::ClientUploadPreSign(context::Background(), Bench().generated, Bench().client->HTTPClient(),
                                              "repo", "main", "large", std::nullopt, "", source, true, {});
  if (!stats) Die("large upload", stats.error());
  const int64_t after_upload = PeakRSSMiB();
  const int64_t got = DownloadThroughClient("large");
  if (got != kLarge) Die("large download", errors::Errorf("{} bytes", got));
  const int64_t after_download = PeakRSSMiB();
  fmt::print(
      "1 GiB through the client: peak RSS {} MiB before, {} MiB after the multipart upload, {} MiB after the "
      "download (object {} MiB)\n",
      before, after_upload, after_download, kLarge >> 20);
}

}  // namespace

int main(int argc, char** argv) {
  if (Env("VEXMOR_TEST_S3_ENDPOINT", "").empty()) {
    fmt::print("VEXMOR_TEST_S3_ENDPOINT is not set: start s3rver (see scripts/test) and export its address\n");
    return 0;
  }
  // Measured first, before the throughput runs raise the peak with their 64 MiB payload.
  if (Env("VEXMOR_BENCH_SKIP_LARGE", "").empty()) ReportLargeTransferMemory();
  return vexmor::bench::RunWithRatios(argc, argv,
                                      {{"upload 64 MiB: client / plain", "BM_UploadClient", "BM_UploadPlain"},
                                       {"download 64 MiB: client / plain", "BM_DownloadClient", "BM_DownloadPlain"}},
                                      "MiB",
                                      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
