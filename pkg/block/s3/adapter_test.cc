/*
 * Tests the S3 block adapter at two depths. Cases on address parsing, option switches, size checks
 * and the client cache run without a server, using dummy credentials and a stubbed region lookup.
 * Cases built on S3ServerTest send real requests to the endpoint named in the environment, and the
 * shared adapter suite gets its S3 harness from the same settings. Tests against the server share
 * one bucket, so they keep apart by writing under a namespace of their own. The walker fixture
 * extends the server fixture and lists objects that were first stored through the adapter.
 */
#include "pkg/block/s3/adapter.h"

#include <gtest/gtest.h>

// Settings records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "pkg/block/blocktest/adapter_suite.h"
#include "pkg/block/s3/walker.h"
#include "pkg/logging/capture_test_util.h"
#include "platform/httpclient/trace.h"
#include "test/httptest/sigv4_oracle.h"
#include "test/peer/peer.h"

namespace vexmor::block::s3 {
namespace {

// Streamed into the skip in SetUp, so whoever runs the tests without a server sees how to get one.
constexpr const char* kHowToStart =
    "VEXMOR_TEST_S3_ENDPOINT is not set; run scripts/test, or start s3rver by hand "
    "(test/servers/node_modules/.bin/s3rver -d DIR -a 127.0.0.1 -p PORT --configure-bucket vexmor-test) and export "
    "VEXMOR_TEST_S3_ENDPOINT=http://127.0.0.1:PORT VEXMOR_TEST_S3_BUCKET=vexmor-test";

// An empty variable counts as unset: with VEXMOR_TEST_S3_BUCKET exported as an empty string,
// Bucket() still gives "vexmor-test". The value is copied into a string, so a later change of the
// environment does not affect it.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}
// Looks at the setting alone and contacts nothing. A wrong or dead endpoint therefore makes the
// server tests fail instead of skipping them.
bool HaveServer() { return !EnvOr("VEXMOR_TEST_S3_ENDPOINT", "").empty(); }
std::string Bucket() { return EnvOr("VEXMOR_TEST_S3_BUCKET", "vexmor-test"); }

// Path style is needed for a local server: without it the client would put the bucket in front of
// the host, as in "vexmor-test.127.0.0.1", a name that does not resolve.
params::S3 ServerSettings() {
  params::S3 s;
  s.Region = "us-east-1";
  s.Endpoint = EnvOr("VEXMOR_TEST_S3_ENDPOINT", "");
  s.ForcePathStyle = true;
  s.Credentials = {"S3RVER", "S3RVER", ""};  // s3rver's own fixed test keys
  return s;
}

// A namespace no other test touches.
std::string FreshNamespace() {
  static std::atomic<int> n{0};
  return fmt::format("s3://{}/t{}-{}", Bucket(), ::getpid(), n++);
}

// EXPECT is used because ASSERT needs a function returning void. A failure is recorded and null
// comes back, so a caller that goes on to use the adapter has to check it first.
std::shared_ptr<Adapter> MustAdapter(const std::vector<AdapterOption>& options = {}) {
  auto adapter = NewAdapter(context::Background(), ServerSettings(), options);
  EXPECT_TRUE(adapter) << adapter.error().Message();
  return adapter ? *adapter : nullptr;
}

// Gives an empty list without a server, which leaves the shared suite with no S3 cases to run.
std::vector<blocktest::AdapterHarness> Harnesses() {
  if (!HaveServer()) return {};
  // The namespace is fixed when the list is built, so cases run with this harness share it, while
  // the lambda makes a new adapter on each call and ignores its argument.
  return {blocktest::AdapterHarness{"S3", [](const std::string&) -> AdapterPtr { return MustAdapter(); },
                                    FreshNamespace(), /*write_visible_late=*/true}};
}

}  // namespace
}  // namespace vexmor::block::s3

namespace vexmor::block::blocktest {
// Placed in the blocktest namespace so that the suite and its name function are found unqualified.
// ValuesIn copies the harness list, so passing a temporary vector is fine.
INSTANTIATE_TEST_SUITE_P(S3, AdapterSuite, ::testing::ValuesIn(vexmor::block::s3::Harnesses()), AdapterHarnessName);
// GoogleTest adds a failing test for a parameterized suite that ends up with no cases. That
// happens here when the harness list is empty, and this line turns the failure off.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AdapterSuite);
}  // namespace vexmor::block::blocktest

namespace vexmor::block::s3 {
namespace {

// Resolves a pointer to a qualified key, then splits that into bucket and key. The version is read
// from the raw identifier, because the resolved key no longer carries the query.
TEST(S3Addressing, BucketKeyAndVersionOfPointers) {
  struct Case {
    ObjectPointer obj;
    std::string bucket, key, version;
  };
  // The rows cover a relative identifier joined below the namespace path, a full address that
  // stands on its own and sheds its query, a namespace without a path, and a key whose "%zz" is no
  // valid escape and has to stay as it is.
  const std::vector<Case> cases{
      {{"", "s3://bucket/prefix/", "data/x", IdentifierTypeRelative}, "bucket", "prefix/data/x", ""},
      {{"", "s3://bucket/prefix/", "s3://bucket/prefix/data/x?versionId=abc", IdentifierTypeFull},
       "bucket",
       "prefix/data/x",
       "abc"},
      {{"", "s3://bucket", "k", IdentifierTypeRelative}, "bucket", "k", ""},
      {{"", "s3://bucket/p", "a b%zz", IdentifierTypeRelative}, "bucket", "p/a b%zz", ""},
  };
  for (const auto& c : cases) {
    auto qk = DefaultResolveNamespace(c.obj.StorageNamespace, c.obj.Identifier, c.obj.IdentifierType);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(qk) << c.obj.Identifier;
    auto [bucket, key] = ExtractParamsFromQK(*qk);
    EXPECT_EQ(bucket, c.bucket) << c.obj.Identifier;
    EXPECT_EQ(key, c.key) << c.obj.Identifier;
    EXPECT_EQ(ExtractS3VersionID(c.obj.Identifier), c.version) << c.obj.Identifier;
  }
  // The value is percent-decoded, "a%2Fb" to "a/b", and the first of two versionId parameters
  // wins.
  EXPECT_EQ(ExtractS3VersionID("s3://b/k?versionId=a%2Fb&versionId=c"), "a/b");
}

// Runs without a server: the refusal has to come from the address check, before a request is made.
// The destination is a valid s3 address, so only the source can cause it.
TEST(S3Adapter, CopySourceOfAnotherStorageTypeIsRefused) {
  auto adapter = NewAdapter(context::Background(), params::S3{.Region = "us-east-1", .Credentials = {"a", "b", ""}});
  ASSERT_TRUE(adapter);
  Error err = (*adapter)->Copy(context::Background(), {"", "mem://bucket/", "k", IdentifierTypeRelative},
                               {"", "s3://bucket/", "k2", IdentifierTypeRelative});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("expected storage type s3: ")) << err.Message();
  // Callers branch on the sentinel, not on the text, so the error must still match it beneath the
  // added message.
  EXPECT_TRUE(errors::Is(err, ErrInvalidAddress));
}

// Pins how the switches depend on each other: turning pre-signing off also turns off its UI and
// multipart forms, while turning off one of those leaves the rest on.
TEST(S3Adapter, NamespaceInfoFollowsThePreSignSwitches) {
  struct Case {
    std::vector<AdapterOption> options;
    bool presign, ui, multipart;
  };
  std::vector<Case> cases;
  cases.push_back({{}, true, true, true});
  cases.push_back({{WithDisablePreSignedUI(true)}, true, false, true});
  cases.push_back({{WithDisablePreSigned(true)}, false, false, false});
  cases.push_back({{WithDisablePreSignedMultipart(true)}, true, true, false});
  // An option given as false has to act like an option not given.
  cases.push_back({{WithDisablePreSigned(false)}, true, true, true});
  for (const auto& c : cases) {
    auto adapter =
        NewAdapter(context::Background(), params::S3{.Region = "r", .Credentials = {"a", "b", ""}}, c.options);
    ASSERT_TRUE(adapter);
    const auto info = (*adapter)->GetStorageNamespaceInfo("");
    EXPECT_EQ(info.PreSignSupport, c.presign);
    EXPECT_EQ(info.PreSignSupportUI, c.ui);
    EXPECT_EQ(info.PreSignSupportMultipart, c.multipart);
    EXPECT_EQ(info.ValidityRegex, "^s3://");
  }
}

// Needs no listener on port 1, since a URL is signed locally. Covers the lifetime, the address,
// the download name and the refusal when pre-signing is off.
TEST(S3Adapter, PreSignedURLsLastTheConfiguredTimeAndNameTheDownload) {
  // A fixed clock lets the reported expiry be compared exactly, here midnight of 2 January 2024
  // plus the lifetime.
  const Time now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
  // A zero expiry selects the default of 900 seconds, and five minutes gives 300. The first
  // element sets the pair type, so the braced second one is converted to it, minutes to
  // nanoseconds.
  for (auto [expiry, seconds] : {std::pair{std::chrono::nanoseconds(0), 900}, {std::chrono::minutes(5), 300}}) {
    auto adapter = NewAdapter(context::Background(),
                              params::S3{.Region = "us-east-1",
                                         .Credentials = {"AKID", "SECRET", ""},
                                         .Endpoint = "http://127.0.0.1:1",
                                         .ForcePathStyle = true},
                              {WithPreSignedExpiry(expiry), WithNowFactory([now] { return now; })});
    ASSERT_TRUE(adapter);
    auto url = (*adapter)->GetPreSignedURL(context::Background(),
                                           {"", "s3://bucket/p", "reports/2024/summary.csv", IdentifierTypeRelative},
                                           PreSignModeRead, "reports/2024/summary.csv");
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->Expiry, now + std::chrono::seconds(seconds));
    // The path shows path-style addressing, bucket first, then the namespace prefix "p" and the
    // key with its slashes left unescaped.
    EXPECT_TRUE(url->URL.starts_with("http://127.0.0.1:1/bucket/p/reports/2024/summary.csv?")) << url->URL;
    // The closing "&" makes the number match as a whole; without it 900 would also be found in
    // 9000.
    EXPECT_NE(url->URL.find(fmt::format("X-Amz-Expires={}&", seconds)), std::string::npos) << url->URL;
    // Just the last element of the given file name is offered for download:
    // "reports/2024/summary.csv" becomes "summary.csv". The header value appears percent-encoded,
    // with "; " as "%3B%20" and "=" as "%3D".
    EXPECT_NE(url->URL.find("response-content-disposition=attachment%3B%20filename%3Dsummary.csv"), std::string::npos)
        << url->URL;
    // The secret goes into computing the signature and must not show up in the URL itself.
    EXPECT_EQ(url->URL.find("SECRET"), std::string::npos);
  }
  // With pre-signing disabled both entry points have to refuse, the one for whole objects and the
  // one for single parts.
  auto disabled = NewAdapter(context::Background(), params::S3{.Region = "r", .Credentials = {"a", "b", ""}},
                             {WithDisablePreSigned(true)});
  ASSERT_TRUE(disabled);
  auto refused = (*disabled)->GetPreSignedURL(context::Background(), {"", "s3://b/", "k", IdentifierTypeRelative},
                                              PreSignModeWrite, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrOperationNotSupported));
  EXPECT_TRUE(errors::Is(
      (*disabled)
          ->GetPresignUploadPartURL(context::Background(), {"", "s3://b/", "k", IdentifierTypeRelative}, "u", 1)
          .error(),
      ErrOperationNotSupported));
}

// Keeps events in arrival order, so a test can compare how many there were and in which order.
// There is no lock, so it suits calls from one thread.
struct RecordingCollector final : Collector {
  std::vector<std::string> names;
  void CollectEvent(const Event& e) override { names.push_back(e.Class + "/" + e.Name); }
};

// A size of -1 stands for an unknown length, as the server test for such bodies shows. Other
// negative values are caller errors and are refused with the number in the message.
TEST(S3Adapter, NegativeSizesOtherThanUnknownAreRefused) {
  auto adapter = NewAdapter(context::Background(), params::S3{.Region = "r", .Credentials = {"a", "b", ""}});
  ASSERT_TRUE(adapter);
  StringReader r(std::string("abc"));
  auto put = (*adapter)->Put(context::Background(), {"", "s3://b/", "k", IdentifierTypeRelative}, -2, r, {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "s3 put: invalid object size -2");
}

// Separates two kinds of reuse: a bucket's region is remembered per bucket, and a client is shared
// per region. The lookup counts check the first, pointer equality and the created-client events
// the second.
TEST(S3ClientCache, RegionsAreLearnedOnceAndClientsSharedPerRegion) {
  ClientCache cache(std::make_shared<const ClientConfig>(ClientConfig{.Region = "us-east-1"}));
  auto collector = std::make_shared<RecordingCollector>();
  cache.SetStatsCollector(collector);
  std::map<std::string, int> lookups;
  // Two buckets in one region, one whose lookup fails and one whose lookup succeeds with an empty
  // region.
  std::map<std::string, Result<std::string>> answers{{"eu1", std::string("eu-west-1")},
                                                     {"eu2", std::string("eu-west-1")},
                                                     {"broken", Fail(errors::New("denied"))},
                                                     {"blank", std::string("")}};
  // Counts before answering, so failed lookups are counted too. A bucket outside the table would
  // make at() throw.
  cache.SetS3RegionGetter([&](const Context&, const std::string& bucket) {
    ++lookups[bucket];
    return answers.at(bucket);
  });
  const Context ctx = context::Background();
  auto eu1 = cache.Get(ctx, "eu1");
  EXPECT_EQ(eu1->Region(), "eu-west-1");
  // These compare pointers, not settings: the repeated bucket and the second bucket in eu-west-1
  // must both get the very client made first.
  EXPECT_EQ(cache.Get(ctx, "eu1"), eu1);
  EXPECT_EQ(cache.Get(ctx, "eu2"), eu1);
  // A failed lookup falls back to the configured region, and the repeat below shows that this
  // outcome is remembered.
  EXPECT_EQ(cache.Get(ctx, "broken")->Region(), "us-east-1");
  cache.Get(ctx, "broken");
  // An empty answer is not remembered as a region, so both of these calls ask again.
  cache.Get(ctx, "blank");
  cache.Get(ctx, "blank");
  // Seven Get calls cause five lookups: one each for eu1, eu2 and broken, and two for blank.
  EXPECT_EQ(lookups, (std::map<std::string, int>{{"eu1", 1}, {"eu2", 1}, {"broken", 1}, {"blank", 2}}));
  // Three clients serve the four buckets, listed in order of creation. The blank bucket was looked
  // up twice, yet its client with the empty region was made once.
  EXPECT_EQ(collector->names, (std::vector<std::string>{"s3_block_adapter/created_aws_client_eu-west-1",
                                                        "s3_block_adapter/created_aws_client_us-east-1",
                                                        "s3_block_adapter/created_aws_client_"}));
}

// With discovery off, the region comes from the ClientConfig whatever the bucket is called.
TEST(S3ClientCache, WithoutDiscoveryEveryBucketGetsTheConfiguredRegion) {
  ClientCache cache(
      std::make_shared<const ClientConfig>(ClientConfig{.Region = "eu-central-1", .Endpoint = "http://127.0.0.1:1"}));
  cache.DiscoverBucketRegion(false);
  EXPECT_EQ(cache.Get(context::Background(), "any")->Region(), "eu-central-1");
}

// ---- against s3rver ----

class S3ServerTest : public ::testing::Test {
 protected:
  // The server check has to come first: without an endpoint the settings leave Endpoint empty, and
  // the client would then address AWS itself. The null check stops a test from running on an
  // adapter that could not be built.
  void SetUp() override {
    if (!HaveServer()) VEXMOR_SKIP_WITHOUT_PEER() << kHowToStart;
    adapter_ = MustAdapter();
    ASSERT_TRUE(adapter_);
    ns_ = FreshNamespace();
  }
  // The storage id "sid" also serves as a label value by which the metrics test finds its own
  // samples.
  ObjectPointer Obj(const std::string& id) const { return {"sid", ns_, id, IdentifierTypeRelative}; }
  // A failed ASSERT leaves this helper but not the test that called it, so the caller runs on with
  // the failure recorded.
  void PutString(const std::string& id, const std::string& data) {
    StringReader r(data);
    auto put = adapter_->Put(ctx_, Obj(id), static_cast<int64_t>(data.size()), r, {});
    ASSERT_TRUE(put) << put.error().Message();
  }
  // Gives an empty string after a failure. The failed EXPECT still marks the test, even where an
  // empty body is what the caller compares with.
  std::string GetString(const ObjectPointer& obj) {
    auto r = adapter_->Get(ctx_, obj);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    auto all = ReadAll(**r);
    EXPECT_TRUE(all);
    return all ? *all : "";
  }

  Context ctx_ = context::Background();
  std::shared_ptr<Adapter> adapter_;
  std::string ns_;
};

// Counts the TCP connections that requests made under its context open and obtain.
class ConnectionCounter final : public httpclient::ClientTrace {
 public:
  void ConnectDone(const Error&) const override { ++opened; }
  // Counts once per request, whether its connection is new or reused, so comparing it with opened
  // shows the reuse.
  void GotConn() const override { ++requests; }
  // Mutable because the trace hooks are const, atomic so that they may be called from other
  // threads.
  mutable std::atomic<int> opened = 0, requests = 0;
};

// Sends at least a hundred requests one after another and checks that they share a few
// connections.
TEST_F(S3ServerTest, SequentialRequestsReuseConnections) {
  // Stored under the untraced context, so this request stays out of the count.
  PutString("reused", "x");
  auto counter = std::make_shared<ConnectionCounter>();
  const Context traced = httpclient::WithClientTrace(ctx_, counter);
  // A fresh adapter, so that its first connection is counted too. Without a region in its answers
  // (s3rver) every call asks for the bucket's region first: requests, not calls, are counted.
  auto adapter = MustAdapter();
  // Ends on the request count, not on the number of calls: with a region lookup before each call,
  // about 50 rounds reach 100. A failing call leaves through ASSERT, so the loop cannot spin
  // without progress.
  for (int i = 0; counter->requests < 100; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(adapter->Exists(traced, Obj("reused")).value_or(false));
    } else {
      auto r = adapter->Get(traced, Obj("reused"));
      ASSERT_TRUE(r) << r.error().Message();
      // Reading the body to its end is also what lets the connection serve the next request.
      ASSERT_EQ(ReadAll(**r).value(), "x");
    }
  }
  std::cout << "[ reuse    ] " << counter->requests << " sequential S3 requests opened " << counter->opened
            << " connection(s)\n";
  // The lower bound shows that the trace was reached at all; zero opened connections would
  // otherwise pass the upper bound.
  EXPECT_GE(counter->opened.load(), 1);
  EXPECT_LE(counter->opened.load(), 3) << "a handful, not one per request";
}

// Sizes are chosen around S3's rule that each part but the last has at least 5 MiB: empty, small,
// and 5,242,880 + 123 bytes, just too long for one minimal part.
TEST_F(S3ServerTest, PutOfUnknownLengthUploadsSmallAndMultipartBodies) {
  for (size_t size : {size_t{0}, size_t{1000}, size_t{(5 << 20) + 123}}) {
    std::string data(size, '\0');
    // The pattern repeats every 26 bytes, which does not divide 5 MiB: byte 5,242,880 is a "g",
    // not an "a". A part that was lost, repeated or swapped would therefore change the content.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    StringReader r(data);
    auto put = adapter_->Put(ctx_, Obj("unknown"), -1, r, {});
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_FALSE(put->ModTime);
    // The same key is used for each size, so the later rounds also check that an upload replaces
    // the object before it.
    EXPECT_EQ(GetString(Obj("unknown")), data) << size;
  }
}

// Covers an empty object, a range with both ends included, and the properties of a present and an
// absent object.
TEST_F(S3ServerTest, EmptyObjectsAndRangesAndProperties) {
  PutString("empty", "");
  EXPECT_EQ(GetString(Obj("empty")), "");
  // Markers at bytes 0 and 99 reveal a range that is off by one. Asking for 0 to 99 must give 100
  // bytes ending in "Z", not 99 ending in "x".
  std::string data(300, 'x');
  data[0] = 'A';
  data[99] = 'Z';
  PutString("r", data);
  auto range = adapter_->GetRange(ctx_, Obj("r"), 0, 99);
  ASSERT_TRUE(range);
  auto bytes = ReadAll(**range);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 100u);
  EXPECT_EQ(bytes->back(), 'Z');
  auto props = adapter_->GetProperties(ctx_, Obj("r"));
  ASSERT_TRUE(props) << props.error().Message();
  // An MD5 digest in hex has 32 digits; the length and the search for a quote show that the quotes
  // of the header were taken off.
  EXPECT_EQ(props->ETag.size(), 32u);
  EXPECT_EQ(props->ETag.find('"'), std::string::npos);
  EXPECT_NE(props->LastModified, Time{});
  auto missing = adapter_->GetProperties(ctx_, Obj("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrDataNotFound));
}

// To the caller a missing object is a plain false, not an error, yet the request behind it is
// recorded with error "true".
TEST_F(S3ServerTest, MissingObjectIsCountedAsAnErrorInTheMetrics) {
  // The histogram is shared by the whole process and may hold samples of earlier tests, so the
  // difference between two collections is checked, not a total.
  std::vector<metrics::MetricFamily> fams_before;
  OperationDuration()->Collect(fams_before);
  auto exists = adapter_->Exists(ctx_, Obj("missing"));
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_FALSE(*exists);
  std::vector<metrics::MetricFamily> fams_after;
  OperationDuration()->Collect(fams_after);
  // Adds up the sample counts over all label sets that fit. A metric is ruled out by a wrong value
  // of one of the three labels, while other labels do not matter.
  auto count = [](const std::vector<metrics::MetricFamily>& fams) {
    uint64_t n = 0;
    for (const auto& f : fams)
      for (const auto& m : f.metrics) {
        bool match = true;
        for (const auto& label : m.labels) {
          const auto& name = label.name;
          const auto& value = label.value;
          if ((name == "operation" && value != "Exists") || (name == "error" && value != "true") ||
              (name == "storage_id" && value != "sid"))
            match = false;
        }
        if (match) n += m.count;
      }
    return n;
  };
  EXPECT_EQ(count(fams_after), count(fams_before) + 1);
}

// A refused key must not look like an absent object, or callers would take a setup error for
// missing data.
TEST_F(S3ServerTest, BadCredentialsAreAnErrorNotAMissingObject) {
  params::S3 s = ServerSettings();
  s.Credentials = {"UNKNOWNKEY", "wrong-secret", ""};
  auto adapter = NewAdapter(ctx_, s);
  ASSERT_TRUE(adapter);
  // Written through the fixture's working adapter, so the object does exist and the failing read
  // can be due to the keys alone.
  PutString("present", "x");
  auto get = (*adapter)->Get(ctx_, Obj("present"));
  ASSERT_FALSE(get);
  EXPECT_FALSE(errors::Is(get.error(), ErrDataNotFound));
  EXPECT_EQ(get.error().Message().find("wrong-secret"), std::string::npos);
}

// Sends one request through the URL, as a client without credentials would.
std::pair<int, std::string> Through(const std::string& method, const std::string& url, std::string body = "",
                                    std::string* etag = nullptr) {
  // Builds its own HTTP client and sets no headers, so whatever authority the request has is in
  // the URL. Only PUT carries a body, even an empty one; other methods send none.
  auto rsp = Send(*NewHTTPClient(false), context::Background(),
                  HttpRequest{.method = method,
                              .url = url,
                              .headers = {},
                              .body = nullptr,
                              .body_length = 0,
                              .body_bytes = method == "PUT" ? std::optional<std::string>(body) : std::nullopt});
  // Status 0 marks a request that got no answer, with the error as text, so a failed comparison
  // prints the cause.
  if (!rsp) return {0, rsp.error().Message()};
  if (etag != nullptr) *etag = (*rsp)->Header("etag");
  auto text = ReadAll(**rsp);
  return {(*rsp)->status_code, text.value_or("")};
}

// Checks three things in turn: signing leaves no secrets in the log, the URLs work without
// credentials, and the signature covers key, lifetime and method.
TEST_F(S3ServerTest, PreSignedURLsReadAndWriteWithoutCredentialsAndRefuseTampering) {
  Result<PreSignedURL> put_url, get_url;
  std::string logged_text;
  {
    logging::testutil::CapturedLines logged("trace", "text");
    params::S3 settings = ServerSettings();
    // Turns on request logging, so that there is output in which a leaked signature could be
    // found.
    settings.ClientLogRequest = true;
    auto adapter = NewAdapter(ctx_, settings);
    ASSERT_TRUE(adapter);
    put_url = (*adapter)->GetPreSignedURL(ctx_, Obj("shared.txt"), PreSignModeWrite, "");
    get_url = (*adapter)->GetPreSignedURL(ctx_, Obj("shared.txt"), PreSignModeRead, "");
    // Copied out here because the capture ends with this block.
    for (const auto& line : logged.Capture().Lines()) logged_text += line + "\n";
  }
  ASSERT_TRUE(put_url) << put_url.error().Message();
  ASSERT_TRUE(get_url) << get_url.error().Message();
  // Client::Presign sends nothing, so this line has to come from another request, such as the
  // lookup of the bucket's region. Without it the two searches below would pass on an empty log.
  EXPECT_NE(logged_text.find("s3 request"), std::string::npos) << "requests are logged: " << logged_text;
  EXPECT_EQ(logged_text.find("X-Amz-Signature"), std::string::npos) << logged_text;
  // The test key id and its secret are the same word, so one search covers both.
  EXPECT_EQ(logged_text.find("S3RVER"), std::string::npos) << logged_text;

  // Both URLs were signed before the object existed. The PUT has to run first, since the GET reads
  // what it stored.
  EXPECT_EQ(Through("PUT", put_url->URL, "hello").first, 200);
  EXPECT_EQ(Through("GET", get_url->URL), (std::pair<int, std::string>{200, "hello"}));
  EXPECT_EQ(GetString(Obj("shared.txt")), "hello");

  // s3rver does not check V4 signatures, so the independent oracle stands in for S3's check: the
  // URLs as issued verify, and any change to what they sign does not.
  using test::httptest::CheckSigV4;
  using test::httptest::PresignedRequest;
  const test::httptest::SigV4Key key{"S3RVER", "S3RVER", "us-east-1", "s3"};
  EXPECT_EQ(CheckSigV4(PresignedRequest("PUT", put_url->URL), key), "ok");
  EXPECT_EQ(CheckSigV4(PresignedRequest("GET", get_url->URL), key), "ok");
  std::string other = get_url->URL;
  // The first "shared.txt" is the one in the path, 10 characters long, so this points the URL at
  // another object while keeping its signature.
  other.replace(other.find("shared.txt"), 10, "other.txt");
  std::string longer = get_url->URL;
  // Asks for one more second; the replaced text is 17 characters long.
  longer.replace(longer.find("X-Amz-Expires=900"), 17, "X-Amz-Expires=901");
  std::string signature = get_url->URL;
  // The signature ends the URL, so this alters its last digit. Choosing "1" for "0" and "0" for
  // anything else makes sure that the digit really changes.
  signature.back() = signature.back() == '0' ? '1' : '0';
  for (const auto& tampered : {other, longer, signature}) {
    EXPECT_TRUE(CheckSigV4(PresignedRequest("GET", tampered), key).starts_with("signature ")) << tampered;
  }
  EXPECT_TRUE(CheckSigV4(PresignedRequest("GET", put_url->URL), key).starts_with("signature ")) << "method is signed";
}

// Uploads a part through a bare URL and completes the upload through the adapter. A single part of
// 8 bytes is allowed because it is also the last one.
TEST_F(S3ServerTest, PreSignedPartUploadCompletesAMultipartUpload) {
  auto up = adapter_->CreateMultiPartUpload(ctx_, Obj("presigned-mp"), {});
  ASSERT_TRUE(up) << up.error().Message();
  auto url = adapter_->GetPresignUploadPartURL(ctx_, Obj("presigned-mp"), up->UploadID, 1);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(test::httptest::CheckSigV4(test::httptest::PresignedRequest("PUT", *url),
                                       {"S3RVER", "S3RVER", "us-east-1", "s3"}),
            "ok");
  // Taken straight from the response header and handed back unchanged, unlike the ETags that
  // UploadPart returns without quotes.
  std::string etag;
  EXPECT_EQ(Through("PUT", *url, "one part", &etag).first, 200);
  ASSERT_FALSE(etag.empty());
  MultipartUploadCompletion completion;
  // Completion names a part by ETag and number, so time and size stay empty.
  completion.Part.push_back({etag, 1, {}, 0});
  auto done = adapter_->CompleteMultiPartUpload(ctx_, Obj("presigned-mp"), up->UploadID, completion);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(GetString(Obj("presigned-mp")), "one part");
}

TEST_F(S3ServerTest, MultipartListingsAndCompletionReportTheObject) {
  auto up = adapter_->CreateMultiPartUpload(ctx_, Obj("mp"), {});
  ASSERT_TRUE(up) << up.error().Message();
  // Exactly 5 MiB, the least S3 accepts for a part that is not the last, followed by a short one.
  std::string part1(5 << 20, 'a'), part2 = "tail";
  MultipartUploadCompletion completion;
  int n = 1;
  // Loops over pointers to avoid copying the large part.
  for (const std::string* p : {&part1, &part2}) {
    StringReader r(*p);
    auto part = adapter_->UploadPart(ctx_, Obj("mp"), static_cast<int64_t>(p->size()), r, up->UploadID, n);
    ASSERT_TRUE(part) << part.error().Message();
    EXPECT_EQ(part->ETag.find('"'), std::string::npos);
    // The number goes up only after the upload has used it, so the list holds parts 1 and 2 in
    // ascending order, as S3 requires.
    completion.Part.push_back({part->ETag, n++, {}, 0});
  }
  auto done = adapter_->CompleteMultiPartUpload(ctx_, Obj("mp"), up->UploadID, completion);
  ASSERT_TRUE(done) << done.error().Message();
  // 5,242,880 + 4 = 5,242,884 bytes, the length of the joined object.
  EXPECT_EQ(done->ContentLength, static_cast<int64_t>(part1.size() + part2.size()));
  EXPECT_TRUE(done->MTime);
  EXPECT_EQ(done->ETag.find('"'), std::string::npos);
  EXPECT_EQ(GetString(Obj("mp")), part1 + part2);
}

TEST_F(S3ServerTest, CopyFromAVersionedIdentifierSendsTheVersion) {
  PutString("src", "data");
  // s3rver keeps no versions; an unknown version must fail, not copy the latest bytes.
  Error err = adapter_->Copy(ctx_, {"sid", ns_, ns_ + "/src?versionId=a/b", IdentifierTypeFull}, Obj("dst"));
  EXPECT_TRUE(err);
  // An Error is true when set, so this expects success. The same copy without a version works,
  // which leaves the version as the reason for the failure above.
  EXPECT_FALSE(adapter_->Copy(ctx_, Obj("src"), Obj("dst")));
  EXPECT_EQ(GetString(Obj("dst")), "data");
}

// ---- walker ----

class S3WalkerTest : public S3ServerTest {
 protected:
  // Collects the entries handed to the callback. With fail_at 2 it records two entries and fails
  // on the third; -1 equals no size, so the walk runs through. If err is given, the caller judges
  // the outcome; otherwise an error fails the test.
  std::vector<ObjectStoreEntry> WalkAll(const std::string& uri, block::Walker& w, Error* err = nullptr,
                                        int fail_at = -1) {
    std::vector<ObjectStoreEntry> out;
    auto url = ParseURI(uri);
    EXPECT_TRUE(url);
    Error e = w.Walk(ctx_, *url, {}, [&](const ObjectStoreEntry& entry) {
      if (static_cast<int>(out.size()) == fail_at) return errors::New("stop here");
      out.push_back(entry);
      return Error();
    });
    if (err != nullptr)
      *err = e;
    else
      EXPECT_FALSE(e) << e.Message();
    return out;
  }
  // The walker is moved out of the result, so the test owns it and can ask for its marker after
  // the walk.
  std::unique_ptr<block::Walker> NewWalker(const std::string& uri) {
    auto w = adapter_->GetWalker("", {*ParseURI(uri), false});
    EXPECT_TRUE(w);
    return w ? *std::move(w) : nullptr;
  }
};

TEST_F(S3WalkerTest, ListsUnderAPrefixWithKeysRelativeToItsLastSlash) {
  // Each object holds its own name, so its size is the length of its id.
  for (const auto* id : {"data/2024/a.csv", "data/2024/b.csv", "data/file1", "data/file2", "other"}) PutString(id, id);
  const std::string base = ns_.substr(std::string("s3://").size() + Bucket().size() + 1);
  auto dir = NewWalker(ns_ + "/data/2024/");
  auto entries = WalkAll(ns_ + "/data/2024/", *dir);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].RelativeKey, "a.csv");
  EXPECT_EQ(entries[0].FullKey, base + "/data/2024/a.csv");
  EXPECT_EQ(entries[0].Address, "s3://" + Bucket() + "/" + base + "/data/2024/a.csv");
  // The length of "data/2024/a.csv".
  EXPECT_EQ(entries[0].Size, 15);
  EXPECT_EQ(entries[0].ETag.size(), 32u);
  // A walk that reached the end leaves an empty mark, so nothing is left to resume.
  EXPECT_EQ(dir->Marker(), Mark{});

  // The prefix need not end at a slash. "data/file" matches file1 and file2, and their relative
  // keys start after "data/", not after the whole prefix.
  auto file = NewWalker(ns_ + "/data/file");
  auto files = WalkAll(ns_ + "/data/file", *file);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].RelativeKey, "file1");

  // A prefix without objects is an empty walk, not an error.
  auto empty = NewWalker(ns_ + "/nothing/");
  EXPECT_TRUE(WalkAll(ns_ + "/nothing/", *empty).empty());
  EXPECT_EQ(empty->Marker(), Mark{});
}

TEST_F(S3WalkerTest, ACallbackErrorKeepsTheMarkOfTheLastEntry) {
  for (const auto* id : {"k1", "k2", "k3", "k4"}) PutString(id, id);
  auto w = NewWalker(ns_ + "/");
  Error err;
  // Two entries are recorded and the callback fails on the third, k3.
  auto handed = WalkAll(ns_ + "/", *w, &err, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stop here");
  ASSERT_EQ(handed.size(), 2u);
  // The mark names k3, the entry whose callback failed, not k2, the last one accepted, and HasMore
  // says that the walk was cut short.
  EXPECT_TRUE(w->Marker().HasMore);
  EXPECT_TRUE(w->Marker().LastKey.ends_with("/k3"));
}

// The scheme alone decides, so the refusal needs no server.
TEST(S3Walker, OnlyS3URIsGetAWalker) {
  auto adapter = NewAdapter(context::Background(), params::S3{.Region = "r", .Credentials = {"a", "b", ""}});
  ASSERT_TRUE(adapter);
  auto w = (*adapter)->GetWalker("", {*ParseURI("mem://bucket/x"), false});
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrInvalidAddress));
}

}  // namespace
}  // namespace vexmor::block::s3
