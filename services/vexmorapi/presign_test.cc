// Pre-signed uploads: the plan of parts, entity tags and redaction on their own; the error paths
// against canned answers; and real transfers to s3rver through the pre-signed URLs that the fake
// vexmor server hands out, read back through the client.

#include "services/vexmorapi/presign.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "pkg/api/helpers/errors.h"
#include "pkg/block/s3/adapter.h"
#include "services/vexmorapi/vexmorapi.h"
#include "test/fakevexmor/fake_vexmor.h"
#include "test/httptest/recording_server.h"
#include "test/peer/peer.h"

namespace vexmor::vexmorapi {
namespace {

using api::helpers::ErrConflict;
using api::helpers::ErrRequestFailed;
using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;
constexpr int64_t kMiB = 1 << 20;

// Retries are off here and in Transfer, so a canned error or a fault reaches the test after a
// single request and the request counts checked below stay exact.
std::shared_ptr<apigen::ClientWithResponses> GeneratedClient(const std::string& url) {
  auto endpoint = api::apiruntime::ParseURL(url);
  EXPECT_TRUE(endpoint);
  auto generated = GetClient("k", "s", ClientParams{.RetryMax = 0}, *endpoint);
  EXPECT_TRUE(generated);
  return *generated;
}

std::shared_ptr<httpclient::Doer> Transfer() { return NewRetryClient(ClientParams{.RetryMax = 0}, nullptr); }

TEST(MultipartPlan, PartsNeverExceedTenThousand) {
  struct Case {
    int64_t size, part_size, parts;
  };
  // The third size is 9999 full parts plus one byte, which just fits at 5 MiB a part. The last is
  // exactly 10000 times 5242880, yet a part one byte larger is expected. At 5242881 bytes, 9999
  // parts cover 52423567119 bytes, so the remainder still makes a 10000th part.
  const Case cases[] = {
      {5 * kMiB, 5 * kMiB, 1},
      {100 * kMiB, 5 * kMiB, 20},
      {int64_t{5242880} * 9999 + 1, 5 * kMiB, 10000},
      {int64_t{52428800000}, 5242881, 10000},
  };
  for (const auto& c : cases) {
    const int64_t part = MultipartPartSize(c.size);
    EXPECT_EQ(part, c.part_size) << c.size;
    // Adding part - 1 rounds the division up, so a short last part counts as a part.
    EXPECT_EQ((c.size + part - 1) / part, c.parts) << c.size;
  }
  // The copied range lies between the two sent ones, so the merged order is send, copy, send. The
  // last part shows the two indexes apart: it is entry 1 of the uploads but place 2 in the object,
  // which makes it part number 3.
  const auto ops = OrderMultipartParts({{0, 99}, {200, 299}}, {{100, 199}});
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].Range.Start, 0);
  EXPECT_EQ(ops[0].PartIndex + 1, 1);
  EXPECT_EQ(ops[1].Type, MultipartPartUploadType::kCopy);
  EXPECT_EQ(ops[1].PartIndex + 1, 2);
  EXPECT_EQ(ops[2].TypeIndex, 1);
  EXPECT_EQ(ops[2].PartIndex + 1, 3);
  EXPECT_EQ((Range{100, 199}).String(), "bytes=100-199");
}

TEST(PresignedTransfers, EntityTagsAndRedaction) {
  httpclient::Header h;
  h.Set("ETag", "\"abc\"");
  EXPECT_EQ(extractEtagFromResponseHeader(h), "abc");
  // The two headers hold unrelated values, so the result tells which of them was used.
  h.Set("Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(extractEtagFromResponseHeader(h), "d41d8cd98f00b204e9800998ecf8427e") << "Content-MD5 wins";
  // ETag is still set from above, and a Content-MD5 that does not decode must fall back to it
  // rather than yield an empty tag.
  h.Set("Content-MD5", "not base64!");
  EXPECT_EQ(extractEtagFromResponseHeader(h), "abc");
  EXPECT_EQ(extractEtagFromResponseHeader(httpclient::Header{}), "");

  EXPECT_EQ(redactPresignedURL("https://b.s3.amazonaws.com/k?X-Amz-Signature=secret&X-Amz-Credential=AKIA"),
            "https://b.s3.amazonaws.com/k?<redacted>");
  // The marker is added even where the address has no query, so its presence does not tell whether
  // there was one.
  EXPECT_EQ(redactPresignedURL("http://127.0.0.1:9/b/k"), "http://127.0.0.1:9/b/k?<redacted>");
  // A password in the address is masked as well, while the user name stays readable.
  EXPECT_EQ(redactPresignedURL("http://u:pw@h/k?sig=1"), "http://u:xxxxx@h/k?<redacted>");
  // "%zz" is not a valid percent escape, so the text does not parse as a URL and no piece of it is
  // shown.
  EXPECT_EQ(redactPresignedURL("http://h/%zz"), "<redacted>");
  EXPECT_EQ(ErrTooManyParts.Message(), "too many parts: vexmor failed to process request");
  EXPECT_TRUE(errors::Is(ErrMissingETag, ErrFailedToProcessRequest));
}

TEST(PresignedTransfers, RefusedBeforeAnyRequest) {
  test::httptest::RecordingServer server;
  auto client = GeneratedClient(server.URL());
  // Neither list is over the limit alone: 6000 sent plus 4001 copied ranges make 10001 parts, one
  // too many. The ranges all name the same byte because the count is checked before anything is
  // transferred.
  std::vector<Range> sends(6000, Range{0, 0});
  std::vector<Range> copies(4001, Range{0, 0});
  auto source = std::make_shared<StringSource>("x");
  auto copied = ClientMultipartUploadWithCopy(Context(), client, Transfer(), source, true, {}, {.Ranges = copies},
                                              {.Ranges = sends});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Message(), "too many parts: vexmor failed to process request: 10001 exceeds maximum 10000");
  EXPECT_TRUE(errors::Is(copied.error(), ErrTooManyParts));
  copied = ClientMultipartUploadWithCopy(Context(), client, Transfer(), source, false, {}, {}, {});
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().SameAs(ErrMultipartRequiresPresign));
  // Both refused calls used this server, so an empty record covers the limit as well as the
  // missing presign mode.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(PresignedTransfers, APlanShortOfAddressesSendsNoPart) {
  test::httptest::RecordingServer server;
  server.SetHandler([](const test::httptest::RecordedRequest&) {
    std::string urls;
    // 100 MiB at 5 MiB a part needs 20 addresses, and the answer holds 19.
    for (int i = 0; i < 19; ++i) urls += std::string(i ? "," : "") + "\"http://127.0.0.1:1/p\"";
    return test::httptest::CannedResponse{
        201,
        "Created",
        {{"Content-Type", "application/json"}},
        R"({"physical_address":"s3://b/k","upload_id":"u","presigned_urls":[)" + urls + "]}"};
  });
  StringSource data(std::string(100 * kMiB, 'x'));
  auto stats = ClientUploadPreSign(Context(), GeneratedClient(server.URL()), Transfer(), "r", "b", "p", std::nullopt,
                                   "", data, true, {});
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().Message(),
            "create presign multipart upload: request failed, expected 20 presigned urls, got 19");
  EXPECT_TRUE(errors::Is(stats.error(), ErrRequestFailed));
  // Parts would go to port 1, not to this server, so this count speaks for the vexmor calls alone:
  // after the create request neither a completion nor another call followed.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(PresignedTransfers, AStoreAnswerWithoutETagNeverShowsTheSignature) {
  test::httptest::RecordingServer server;
  // One server plays both roles: the GET is answered as the vexmor server, and the address it
  // hands out leads back here, where the PUT is answered as the store.
  const std::string put_url = server.URL() + "/bucket/k?X-Amz-Signature=secret";
  server.SetHandler([&](const test::httptest::RecordedRequest& req) {
    if (req.method == "GET") {
      return test::httptest::CannedResponse{200,
                                            "OK",
                                            {{"Content-Type", "application/json"}},
                                            R"({"physical_address":"s3://b/k","presigned_url":")" + put_url + "\"}"};
    }
    // The store reports success but sends no headers, so the upload has no entity tag to link with
    // and must fail despite the 200.
    return test::httptest::CannedResponse{200, "OK", {}, ""};
  });
  StringSource data("abc");
  auto stats = ClientUploadPreSign(Context(), GeneratedClient(server.URL()), Transfer(), "r", "b", "p", std::nullopt,
                                   "text/plain", data, false, {});
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().Message(), "upload request failed " + server.URL() + "/bucket/k?<redacted>: etag is missing");
  const auto reqs = server.Requests();
  // Asking for the address and sending the bytes are the only two requests, so nothing was linked
  // without a tag.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/repositories/r/branches/b/staging/backing?path=p&presign=true");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "abc");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "text/plain");
  // This header belongs to Azure addresses, and the address here is a plain local one.
  EXPECT_FALSE(reqs[1].HasHeader("x-ms-blob-type"));
}

// Takes every request without sending it and answers 201 with an entity tag.
class CapturingTransfer final : public httpclient::Doer {
 public:
  // The request is kept before the answer is made, so a test can inspect its headers and body
  // afterwards. The list has no lock: use this where requests come one at a time, as with a single
  // PUT.
  Result<httpclient::ResponsePtr> Do(httpclient::Request req) override {
    sent.push_back(req);
    auto rsp = std::make_shared<httpclient::Response>();
    rsp->status_code = 201;
    rsp->status = "201 Created";
    rsp->header.Set("ETag", "\"e1\"");
    return rsp;
  }
  std::vector<httpclient::Request> sent;
};

TEST(PresignedTransfers, AnAzureAddressGetsTheBlockBlobTypeAndTheLinkCarriesTheLocation) {
  test::httptest::RecordingServer server;
  // The GET hands out the staging location. The other request is the link, answered with the new
  // object's record.
  server.SetHandler([](const test::httptest::RecordedRequest& req) {
    if (req.method == "GET") {
      return test::httptest::CannedResponse{
          200,
          "OK",
          {{"Content-Type", "application/json"}},
          R"({"physical_address":"https://acct.blob.core.windows.net/c/k","presigned_url":"https://acct.blob.core.windows.net/c/k?sig=s","presigned_url_expiry":9})"};
    }
    return test::httptest::CannedResponse{
        200,
        "OK",
        {{"Content-Type", "application/json"}},
        R"({"checksum":"e1","mtime":1,"path":"p","path_type":"object","physical_address":"x"})"};
  });
  auto transfer = std::make_shared<CapturingTransfer>();
  StringSource data("abcd");
  auto stats = ClientUploadPreSign(Context(), GeneratedClient(server.URL()), transfer, "r", "b", "p",
                                   Metadata{{"k", "v"}}, "", data, false, {});
  ASSERT_TRUE(stats) << stats.error().Message();
  ASSERT_EQ(transfer->sent.size(), 1u);
  EXPECT_EQ(transfer->sent[0].header.Get("x-ms-blob-type"), "BlockBlob");
  EXPECT_FALSE(transfer->sent[0].header.Has("Content-Type")) << "no content type given";
  EXPECT_EQ(transfer->sent[0].body->Length(), 4);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The link returns the staging location with the fields it was received with. The checksum is
  // the tag from CapturingTransfer without its quotes, and the size is the length of "abcd". The
  // empty content type is sent here although the PUT left the header out.
  EXPECT_EQ(
      reqs[1].body,
      R"({"checksum":"e1","content_type":"","size_bytes":4,"staging":{"physical_address":"https://acct.blob.core.windows.net/c/k",)"
      R"("presigned_url":"https://acct.blob.core.windows.net/c/k?sig=s","presigned_url_expiry":9},"user_metadata":{"k":"v"}})");
}

// Sends PUTs through inner; before the n-th it runs the hook, whose error fails that PUT.
class HookedTransfer final : public httpclient::Doer {
 public:
  using Hook = std::function<Error(int n)>;
  HookedTransfer(std::shared_ptr<httpclient::Doer> inner, Hook hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  Result<httpclient::ResponsePtr> Do(httpclient::Request req) override {
    if (req.method == "PUT") {
      // The increment comes first, so n starts at 1. A non-empty error returns before inner_ is
      // called, so the store never sees that PUT.
      if (Error err = hook_(++puts_)) return Fail(err);
    }
    return inner_->Do(std::move(req));
  }

 private:
  std::shared_ptr<httpclient::Doer> inner_;
  Hook hook_;
  // Parts are sent concurrently, so the counter is atomic and each PUT gets its own n. Which part
  // is the n-th depends on timing, and the hook itself may run on several threads at once.
  std::atomic<int> puts_{0};
};

// A xorshift generator: the same seed gives the same bytes, and the output has no short repeats,
// so a part stored in the wrong place changes the content. A state of zero would produce only
// zeros, and the + 1 keeps seed 0 away from it.
std::string Pattern(size_t size, char seed) {
  std::string out(size, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Joins a fake vexmor server to a real S3 store: the fake signs addresses through the adapter, and
// the tests then move bytes to the store themselves. Tests call either client_ or the upload
// functions with generated_; both reach the same fake, so its request record covers both.
class PresignS3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("VEXMOR_TEST_S3_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') {
      VEXMOR_SKIP_WITHOUT_PEER()
          << "VEXMOR_TEST_S3_ENDPOINT is not set: start s3rver (see scripts/test) and export its address";
    }
    const char* bucket = std::getenv("VEXMOR_TEST_S3_BUCKET");
    block::params::S3 s;
    s.Region = "us-east-1";
    s.Endpoint = endpoint;
    // With the bucket in the path, requests go to the endpoint's own host. The other style puts
    // the bucket in the host name, which a local address cannot resolve.
    s.ForcePathStyle = true;
    s.Credentials = {"S3RVER", "S3RVER", ""};
    auto adapter = block::s3::NewAdapter(Context(), s, {block::s3::WithDiscoverBucketRegion(false)});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    fake_ = std::make_unique<FakeVexmor>(FakeVexmor::Options{.storage = *adapter});
    // The process id and the clock make the prefix unique, so runs that share a bucket do not meet
    // each other's objects.
    const std::string ns = fmt::format("s3://{}/presign-{}-{}", bucket != nullptr && *bucket ? bucket : "vexmor-test",
                                       ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    fake_->AddRepository("repo", ns);
    generated_ = GeneratedClient(fake_->URL());
    client_ = NewAPIVexmorClient(generated_, std::chrono::seconds(5));
  }

  // A failed read is recorded and gives "", so the caller's comparison fails too and the test goes
  // on.
  std::string Download(const std::string& path, bool presign) {
    auto body = client_->GetObject(ctx_, "repo", "main", {.Path = path, .Presign = presign});
    EXPECT_TRUE(body) << body.error().Message();
    if (!body) return "";
    auto all = httpclient::ReadAllAndClose(body->get());
    EXPECT_TRUE(all) << all.error().Message();
    return all.value_or("");
  }

  // The part is searched for anywhere in the target, query included. A trailing slash matters:
  // "/staging/pmpu/" leaves out the create call, whose target continues with "?parts=".
  int Count(const std::string& method, const std::string& path_part) const {
    int n = 0;
    for (const auto& r : fake_->Requests()) n += r.method == method && r.target.find(path_part) != std::string::npos;
    return n;
  }

  // Declared first, so it is destroyed last, after the clients that talk to it.
  std::unique_ptr<FakeVexmor> fake_;
  std::shared_ptr<apigen::ClientWithResponses> generated_;
  std::shared_ptr<APIVexmorClient> client_;
  Context ctx_;
};

TEST_F(PresignS3Test, ASingleUploadGoesToStorageAndIsLinked) {
  // 3 MiB is below kMultipartPartSize, so the object goes as one PUT.
  const std::string data = Pattern(size_t{3} << 20, 'a');
  StringSource source(data);
  const Metadata metadata{{"owner", "x"}};
  auto stats = client_->Upload(ctx_, "repo", "main", "dir/one.bin", metadata, "application/x-test", source, true);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->SizeBytes, static_cast<int64_t>(data.size()));
  // This PUT is the link call. The one with the bytes went to the store, which the fake does not
  // record.
  EXPECT_EQ(Count("PUT", "/staging/backing"), 1);
  const auto object = fake_->GetObject("repo", "main", "dir/one.bin");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->metadata, metadata);
  EXPECT_EQ(object->content_type, "application/x-test");
  EXPECT_FALSE(object->content) << "the bytes went to storage, not through the server";
  EXPECT_EQ(Download("dir/one.bin", true), data) << "through the pre-signed address the server redirects to";
  EXPECT_EQ(Download("dir/one.bin", false), data);
}

TEST_F(PresignS3Test, LosingTheRaceToLinkStartsOverWithANewAddress) {
  // The fault hits the first link call only; the second one goes through, which the counts below
  // rely on.
  fake_->AddFault(Fault::Status(409, "overtaken").On("PUT", "/api/v1/repositories/repo/branches/main/staging/backing"));
  StringSource source("small object");
  auto stats = client_->Upload(ctx_, "repo", "main", "raced", std::nullopt, "", source, true);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(Count("GET", "/staging/backing"), 2);
  EXPECT_EQ(Count("PUT", "/staging/backing"), 2);
  // The full text shows that the second try sent the stream from its start again, after the first
  // had already read it.
  EXPECT_EQ(Download("raced", true), "small object");
}

TEST_F(PresignS3Test, AMultipartUploadSendsPartsConcurrentlyAndCompletes) {
  // 12 MiB makes parts of 5, 5 and 2 MiB, the three asked for below.
  const std::string data = Pattern(size_t{12} << 20, 'b');
  StringSource source(data);
  auto stats =
      ClientUploadPreSign(ctx_, generated_, Transfer(), "repo", "main", "big.bin", std::nullopt, "", source, true, {});
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(Count("POST", "/staging/pmpu?parts=3&path=big.bin"), 1);
  EXPECT_EQ(Count("PUT", "/staging/pmpu/"), 1);
  EXPECT_EQ(fake_->OpenUploads(), 0);
  EXPECT_EQ(Download("big.bin", true), data);
}

TEST_F(PresignS3Test, AFailedPartAbortsTheUploadOnce) {
  const Error broken = errors::New("link down");
  // 16 MiB makes four parts, and the second PUT to arrive fails, whichever part it carries. That
  // is why the message is checked only up to "part ".
  auto transfer = std::make_shared<HookedTransfer>(Transfer(), [&](int n) { return n == 2 ? broken : Error(); });
  StringSource source(Pattern(size_t{16} << 20, 'c'));
  auto stats =
      ClientUploadPreSign(ctx_, generated_, transfer, "repo", "main", "failed.bin", std::nullopt, "", source, true, {});
  ASSERT_FALSE(stats);
  EXPECT_TRUE(errors::Is(stats.error(), broken));
  EXPECT_TRUE(stats.error().Message().starts_with("part ")) << stats.error().Message();
  EXPECT_EQ(Count("DELETE", "/staging/pmpu/"), 1);
  EXPECT_EQ(fake_->AbortedUploads(), 1);
  EXPECT_EQ(Count("PUT", "/staging/pmpu/"), 0) << "no completion";
  EXPECT_FALSE(fake_->GetObject("repo", "main", "failed.bin"));

  // And when the abort fails too, the error carries both.
  fake_->AddFault(
      Fault::Status(500, "abort refused").On("DELETE", "/api/v1/repositories/repo/branches/main/staging/pmpu/"));
  // A new transfer starts counting at 1 again, so here the first PUT fails.
  auto again = std::make_shared<HookedTransfer>(Transfer(), [&](int n) { return n == 1 ? broken : Error(); });
  stats =
      ClientUploadPreSign(ctx_, generated_, again, "repo", "main", "failed.bin", std::nullopt, "", source, true, {});
  ASSERT_FALSE(stats);
  EXPECT_TRUE(errors::Is(stats.error(), broken));
  // The two errors are joined by a line break with the abort's second, and the part's error can
  // still be found by identity.
  EXPECT_TRUE(stats.error().Message().find("\nabort presign multipart upload: ") != std::string::npos)
      << stats.error().Message();
}

TEST_F(PresignS3Test, CancellingStopsThePartsAndAborts) {
  auto [ctx, cancel] = context::WithCancel(ctx_);
  // The hook cancels but returns no error, so the failure has to come from the context. It keeps
  // its own copy of cancel.
  auto transfer = std::make_shared<HookedTransfer>(Transfer(), [&, cancel = cancel](int n) {
    if (n == 1) cancel();
    return Error();
  });
  // 40 MiB makes eight parts, more than kDefaultUploadConcurrency, so some are still waiting when
  // the first PUT cancels.
  StringSource source(Pattern(size_t{40} << 20, 'd'));
  auto stats = ClientUploadPreSign(ctx, generated_, transfer, "repo", "main", "cancelled.bin", std::nullopt, "", source,
                                   true, {});
  ASSERT_FALSE(stats);
  EXPECT_TRUE(errors::Is(stats.error(), context::Canceled)) << stats.error().Message();
  EXPECT_EQ(fake_->AbortedUploads(), 1) << "aborted under its own context although the caller's ended";
  EXPECT_EQ(fake_->OpenUploads(), 0);
}

TEST_F(PresignS3Test, AnUploadWithCopyComposesSentAndCopiedRanges) {
  const std::string original = Pattern(size_t{10} << 20, 'e');
  StringSource first(original);
  ASSERT_TRUE(ClientUploadPreSign(ctx_, generated_, Transfer(), "repo", "main", "source.bin", std::nullopt, "", first,
                                  true, {}));
  const std::string local = Pattern(size_t{10} << 20, 'f');
  // S3 accepts no part under 5 MiB except the last, so this is the smallest first half that works.
  const int64_t half = 5 * kMiB;
  // Ranges include their last byte, hence the - 1: bytes 0 to 5242879 are sent from local, and
  // 5242880 to 10485759 are copied from source.bin at the same offsets.
  auto result = client_->MultipartUploadWithCopy(
      ctx_, {.Repository = "repo", .Branch = "main", .Path = "source.bin", .Ranges = {{half, 2 * half - 1}}},
      {.Repository = "repo", .Branch = "main", .Path = "composed.bin", .Ranges = {{0, half - 1}}, .Size = 2 * half},
      std::make_shared<StringSource>(local), true);
  ASSERT_TRUE(result) << result.error().Message();
  // The copied range starts later, so it is the second part, and part numbers in the address count
  // from 1.
  EXPECT_EQ(Count("PUT", "/parts/2/copy"), 1);
  EXPECT_EQ(Download("composed.bin", true),
            local.substr(0, static_cast<size_t>(half)) + original.substr(static_cast<size_t>(half)));
}

}  // namespace
}  // namespace vexmor::vexmorapi
