/*
 * Gives each test fixture its own client, adapter, namespace and storage ID on the shared fake GCS
 * server. Tests store and read through the adapter, list through the client to see the names
 * really present, and read metrics filtered by their storage ID. One counter supplies the unique
 * parts of both names, so fixtures can share the bucket and the process-wide metrics without
 * seeing each other's data.
 */
#include "pkg/block/gs/test_support.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "platform/httpclient/client.h"
#include "test/gcsfake/fake_gcs.h"

namespace vexmor::block::gs::testsupport {

namespace {

int Next() {
  static std::atomic<int> n{0};
  return n++;
}

// A sample is dropped if its operation, storage_id or error label differs; other labels are
// ignored, and an empty error accepts any value. The sizes are added to *sum, so the caller must
// set it to zero first, or pass null to skip it.
uint64_t Observed(const metrics::HistogramVec& vec, const std::string& storage_id, const std::string& operation,
                  const std::string& error, double* sum) {
  std::vector<metrics::MetricFamily> families;
  vec.Collect(families);
  uint64_t count = 0;
  for (const auto& family : families) {
    for (const auto& sample : family.metrics) {
      bool match = true;
      for (const auto& label : sample.labels) {
        if ((label.name == "operation" && label.value != operation) ||
            (label.name == "storage_id" && label.value != storage_id) ||
            (label.name == "error" && !error.empty() && label.value != error)) {
          match = false;
        }
      }
      if (!match) continue;
      count += sample.count;
      if (sum != nullptr) *sum += sample.sum;
    }
  }
  return count;
}

}  // namespace

std::string CredentialsJSON() { return test::gcsfake::Shared().credentials_json; }
std::string Endpoint() { return test::gcsfake::Shared().endpoint; }

ClientPtr MakeClient() {
  auto account = gcs::ParseServiceAccountJSON(CredentialsJSON());
  EXPECT_TRUE(account);
  auto http = httpclient::NewClient({});
  return std::make_shared<gcs::Client>(gcs::ClientOptions{
      .Endpoint = Endpoint(),
      .Tokens = gcs::NewServiceAccountTokenSource(*account, http),
      .Signer = *account,
      .HTTP = http,
      .UploadChunkSize = 256 * 1024,
      // As the factory builds it, with short waits.
      .Retry = {
          .Initial = std::chrono::milliseconds(5), .Max = std::chrono::milliseconds(50), .AlwaysRetryWrites = true}});
}

// The process ID separates test processses running at once, and the counter separates namespaces
// within one.
std::string FreshNamespace() { return fmt::format("gs://{}/t{}-{}", kBucket, ::getpid(), Next()); }

Result<size_t> FailingReader::Read(std::span<char> buf) {
  // The error comes only after the promised bytes: with 10 left and a 4-byte buffer, reads give 4,
  // 4 and 2, and the next one fails.
  if (left_ == 0) return Fail(errors::New("disk on fire"));
  const size_t n = std::min(left_, buf.size());
  std::fill_n(buf.begin(), n, 'x');
  left_ -= n;
  return n;
}

GSTest::GSTest()
    : client_(MakeClient()),
      adapter_(NewAdapter(client_)),
      namespace_(FreshNamespace()),
      storage_id_(fmt::format("sid-{}", Next())) {}

void GSTest::PutString(const ObjectPointer& obj, const std::string& data) {
  StringReader r(data);
  auto put = adapter_->Put(ctx_, obj, static_cast<int64_t>(data.size()), r, {});
  // ASSERT_TRUE leaves only this helper, so the calling test carries on after a failed put.
  ASSERT_TRUE(put) << put.error().Message();
}

Result<std::string> GSTest::Slurp(Result<ReaderPtr> stream) {
  // Passes on a failure to open the stream, so a test has one result to check for both opening and
  // reading.
  if (!stream) return Fail(stream.error());
  return ReadAll(**stream);
}

uint64_t GSTest::Count(const std::string& operation, const std::string& error) const {
  return Observed(*OperationDuration(), storage_id_, operation, error, nullptr);
}

double GSTest::SizeSum(const std::string& operation) const {
  double sum = 0;
  Observed(*OperationSize(), storage_id_, operation, "", &sum);
  return sum;
}

std::vector<std::string> GSTest::ListNames() {
  const std::string prefix = namespace_.substr(std::string("gs://").size() + std::string(kBucket).size() + 1) + "/";
  std::vector<std::string> names;
  // The empty delimiter makes the listing cover all depths rather than stop at the first slash.
  auto it = client_->List(
      ctx_, kBucket, gcs::ListQuery{.Prefix = prefix, .Delimiter = "", .StartOffset = "", .Fields = {}, .PageSize = 0});
  for (;;) {
    auto next = it->Next();
    EXPECT_TRUE(next) << next.error().Message();
    // Ends on an error as well as at the end of the list, so a failing listing cannot loop
    // forever.
    if (!next || !*next) break;
    names.push_back((*next)->Name.substr(prefix.size()));
  }
  return names;
}

}  // namespace vexmor::block::gs::testsupport
