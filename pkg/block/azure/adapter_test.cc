// The Azure adapter against azurite: the shared conformance suite and the Azure-specific behaviour
// of object operations, pre-signed URLs and multipart uploads.
#include "pkg/block/azure/adapter.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

// Settings records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pkg/block/azure/internal.h"
#include "pkg/block/azure/testing.h"
#include "pkg/block/blocktest/adapter_suite.h"
#include "platform/azure/identity_testing.h"
#include "platform/httpclient/url.h"
#include "platform/text/text.h"
#include "test/httptest/recording_server.h"
#include "test/peer/peer.h"

namespace vexmor::block::azure {
namespace {

using testing::FreshNamespace;
using testing::HaveServer;
using testing::MustAdapter;

// Without a server the list is empty and the conformance suite gets no Azure cases. The factory
// ignores its argument and makes a new adapter on each call, while all of them share the one
// namespace.
std::vector<blocktest::AdapterHarness> Harnesses() {
  if (!HaveServer()) return {};
  return {blocktest::AdapterHarness{"Azure", [](const std::string&) -> AdapterPtr { return MustAdapter(); },
                                    FreshNamespace()}};
}

}  // namespace
}  // namespace vexmor::block::azure

namespace vexmor::block::blocktest {
INSTANTIATE_TEST_SUITE_P(Azure, AdapterSuite, ::testing::ValuesIn(vexmor::block::azure::Harnesses()),
                         AdapterHarnessName);
// An empty harness list leaves the suite without any instance, which googletest otherwise reports
// as a failing test.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AdapterSuite);
}  // namespace vexmor::block::blocktest

namespace vexmor::block::azure {
namespace {

// Gives each test a namespace from FreshNamespace and an adapter on the server, so tests can use
// short fixed keys. Without a server the tests are skipped, not failed.
class AzureServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServer()) VEXMOR_SKIP_WITHOUT_PEER() << testing::kHowToStart;
    ns_ = FreshNamespace();
    adapter_ = MustAdapter();
    ASSERT_TRUE(adapter_);
  }
  // The storage id "sid" is also the label value CountOf filters on; changing one without the
  // other makes the metrics test count nothing.
  ObjectPointer Obj(const std::string& id) const { return {"sid", ns_, id, IdentifierTypeRelative}; }
  // A failed assertion here ends only this helper. The test itself runs on and is reported as
  // failed.
  void PutString(const ObjectPointer& obj, const std::string& data, const PutOpts& opts = {}) {
    StringReader r(data);
    auto put = adapter_->Put(ctx_, obj, static_cast<int64_t>(data.size()), r, opts);
    ASSERT_TRUE(put) << put.error().Message();
  }
  // Returns the error instead of asserting, so a caller can print it or turn it into a default
  // with value_or.
  Result<std::string> GetString(const ObjectPointer& obj) {
    auto got = adapter_->Get(ctx_, obj);
    if (!got) return Fail(got.error());
    return ReadAll(**got);
  }

  Context ctx_ = context::Background();
  std::string ns_;
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(AzureServer, PutSpansSeveralBlocksAndCommitsThemInOrder) {
  // Two full blocks and a short third one, so the body needs more than one StageBlock call and
  // ends off a block boundary.
  std::string data(internal::kPutBlockSize * 2 + 12345, '\0');
  // i * 7 alone repeats every 256 bytes; i / 4099 shifts the pattern by one every 4099 bytes, so
  // that misplaced data shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  PutString(Obj("big"), data);
  auto got = GetString(Obj("big"));
  ASSERT_TRUE(got) << got.error().Message();
  // A plain comparison keeps a failure from printing both large bodies.
  EXPECT_TRUE(*got == data);
}

TEST_F(AzureServer, EmptyObjectsArePutAndRead) {
  // There are no bytes to store, yet the commit must still create a blob that reads back as an
  // empty body and not as an absent object.
  PutString(Obj("empty"), "");
  auto got = GetString(Obj("empty"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
}

TEST_F(AzureServer, StorageClassesBecomeAccessTiers) {
  // Lower case on purpose: AccessTier turns it into "Hot" before the commit, and the service
  // returns that spelling.
  PutString(Obj("hot"), "x", {.StorageClass = "hot"});
  auto props = adapter_->GetProperties(ctx_, Obj("hot"));
  ASSERT_TRUE(props) << props.error().Message();
  EXPECT_EQ(props->StorageClass, "Hot");
  // Not a tier: a warning, and the object is stored without one.
  PutString(Obj("odd"), "x", {.StorageClass = "GLACIER"});
  EXPECT_TRUE(adapter_->Exists(ctx_, Obj("odd")).value_or(false));
}

TEST_F(AzureServer, ObjectNamesWithReservedCharactersRoundTrip) {
  // Each name breaks if it is escaped too little or decoded twice: "x%41y" would turn into "xAy",
  // and "?" or "#" would cut the path short. The body is the name itself, so reading another
  // name's blob is noticed as well.
  for (const std::string name : {"a b/c+d", "x%41y", "ü/é", "q?x=1#frag", "semi;colon,comma"}) {
    PutString(Obj(name), name);
    auto got = GetString(Obj(name));
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, name);
  }
}

}  // namespace
}  // namespace vexmor::block::azure

namespace vexmor::block::azure {
namespace {

// A plain HTTP exchange, as a client without credentials makes it with a pre-signed URL.
struct Answer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};
// A failed exchange is recorded as a test failure and returns status 0, which no caller expects,
// so the caller's own status check fails too.
Answer Fetch(const std::string& method, const std::string& url, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpwire::HttpRequest req{.method = method, .url = url, .headers = std::move(headers)};
  // Only a PUT carries the body; with another method the argument has no effect.
  if (method == "PUT") req.body_bytes = body;
  auto rsp = httpwire::Send(*testing::TestHTTP(), context::Background(), req);
  EXPECT_TRUE(rsp) << rsp.error().Message();
  if (!rsp) return {};
  auto data = ReadAll(**rsp);
  return {(*rsp)->status_code, data.value_or(""), (*rsp)->headers};
}

TEST_F(AzureServer, PreSignedURLsReadAndWriteWithoutCredentials) {
  PutString(Obj("reports/2024/q1.csv"), "a,b\n");
  // The last argument is a whole path, but the download name in the response header further down
  // is only its final segment, q1.csv.
  auto read = adapter_->GetPreSignedURL(ctx_, Obj("reports/2024/q1.csv"), PreSignModeRead, "reports/2024/q1.csv");
  ASSERT_TRUE(read) << read.error().Message();
  // The URL must lead to the configured test endpoint, or the plain requests below would go
  // elsewhere.
  EXPECT_TRUE(read->URL.starts_with(testing::Env("VEXMOR_TEST_AZURE_ENDPOINT") + "/")) << read->URL;
  auto got = Fetch("GET", read->URL);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "a,b\n");
  EXPECT_EQ(got.headers["content-disposition"], "attachment; filename=q1.csv");

  auto write = adapter_->GetPreSignedURL(ctx_, Obj("uploaded"), PreSignModeWrite, "");
  ASSERT_TRUE(write) << write.error().Message();
  // The service requires the blob type header on a direct upload, and the client has to send it
  // itself because the URL does not carry it. Success is 201, not 200.
  auto put = Fetch("PUT", write->URL, "from a client", {{"x-ms-blob-type", "BlockBlob"}});
  EXPECT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(GetString(Obj("uploaded")).value_or(""), "from a client");

  // A read URL does not write, and a tampered one is refused.
  EXPECT_EQ(Fetch("PUT", read->URL, "x", {{"x-ms-blob-type", "BlockBlob"}}).status, 403);
  std::string tampered = read->URL;
  // The permissions in sp are part of the signed text. Widening r to rw while keeping the old
  // signature makes the two disagree, so even a read, which the original URL allowed, gets 403.
  tampered.replace(tampered.find("sp=r"), 4, "sp=rw");
  EXPECT_EQ(Fetch("GET", tampered).status, 403);
}

}  // namespace
}  // namespace vexmor::block::azure

namespace vexmor::block::azure {
namespace {

// Adds up the samples whose operation, error and storage_id labels match; labels with other names
// do not matter. The result is the number of operations, or with sizes the sum of the bytes they
// reported.
uint64_t CountOf(const std::string& op, const std::string& error, bool sizes = false) {
  std::vector<metrics::MetricFamily> fams;
  (sizes ? Histograms().size : Histograms().duration)->Collect(fams);
  uint64_t n = 0;
  for (const auto& f : fams) {
    for (const auto& m : f.metrics) {
      bool match = true;
      for (const auto& label : m.labels) {
        if ((label.name == "operation" && label.value != op) || (label.name == "error" && label.value != error) ||
            (label.name == "storage_id" && label.value != "sid")) {
          match = false;
        }
      }
      if (match) n += sizes ? static_cast<uint64_t>(m.sum) : m.count;
    }
  }
  return n;
}

TEST_F(AzureServer, MetricsCountMissingObjectsAsErrorsAndPutsByDeclaredSize) {
  // The histograms are shared by every test in the process, so the checks compare with these
  // starting values and not with absolute counts.
  const uint64_t exists = CountOf("Exists", "true"), get = CountOf("Get", "true");
  // The default of true makes an error fail this check as well; only a successful "no" passes.
  EXPECT_FALSE(adapter_->Exists(ctx_, Obj("missing")).value_or(true));
  EXPECT_FALSE(adapter_->Get(ctx_, Obj("missing")));
  EXPECT_EQ(CountOf("Exists", "true"), exists + 1);
  EXPECT_EQ(CountOf("Get", "true"), get + 1);
  const uint64_t bytes = CountOf("Put", "false", true);
  // Four bytes are sent but 1000 declared, which tells the two sizes apart: the sum must grow by
  // 1000.
  StringReader r("four");
  ASSERT_TRUE(adapter_->Put(ctx_, Obj("declared"), 1000, r, {}));
  EXPECT_EQ(CountOf("Put", "false", true), bytes + 1000);
}

TEST_F(AzureServer, MultipartPartsOfEveryShapeAssembleInPartOrder) {
  const auto obj = Obj("assembled");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
  ASSERT_TRUE(upload);
  // The upload ID is the blob's path inside the container: the last segment of the namespace, then
  // the key.
  EXPECT_EQ(upload->UploadID, ns_.substr(ns_.rfind('/') + 1) + "/assembled");
  // This is 2,621,440 bytes. The fill below repeats every 251 bytes, which does not divide a 1 MiB
  // block, so each block starts at another point of the cycle and swapped blocks would be seen.
  std::string big((5 << 20) / 2, '\0');  // two and a half staging blocks
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  // Uploaded and listed out of order, with an empty part 3 and with parts 2 and 4 equal in content
  // and so in ETag. Completion must sort by number and keep both equal parts: big, "same",
  // nothing, "same".
  const std::vector<std::pair<int, std::string>> parts{{4, "same"}, {1, big}, {3, ""}, {2, "same"}};
  MultipartUploadCompletion completion;
  for (const auto& [number, data] : parts) {
    StringReader r(data);
    auto part = adapter_->UploadPart(ctx_, obj, static_cast<int64_t>(data.size()), r, upload->UploadID, number);
    ASSERT_TRUE(part) << part.error().Message();
    // A part's ETag is the unquoted hex MD5 of its own bytes, for the empty part too.
    EXPECT_EQ(part->ETag, Md5Hex(data));
    // Quoted or not, an ETag names the same part.
    completion.Part.push_back({number % 2 == 0 ? "\"" + part->ETag + "\"" : part->ETag, number, {}, 0});
  }
  auto done = adapter_->CompleteMultiPartUpload(ctx_, obj, upload->UploadID, completion);
  ASSERT_TRUE(done) << done.error().Message();
  // The two "same" parts add 4 bytes each and part 3 adds none, hence 8 more than big.
  EXPECT_EQ(done->ContentLength, static_cast<int64_t>(big.size() + 8));
  auto got = GetString(obj);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == big + "samesame");
  // Records of an upload under these two names must not be visible as objects once it is complete.
  for (const char* companion : {"assembled_id", "assembled_size"}) {
    EXPECT_FALSE(adapter_->Exists(ctx_, Obj(companion)).value_or(true)) << companion;
  }
}

TEST_F(AzureServer, MultipartCopiedRangesRecordTheirSize) {
  PutString(Obj("source"), std::string(300, 'x') + "tail");
  const auto obj = Obj("copied");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
  ASSERT_TRUE(upload);
  // Both ends are included, so 0 to 99 copies 100 bytes; the second part then copies the whole
  // source of 304.
  auto range = adapter_->UploadCopyPartRange(ctx_, Obj("source"), obj, upload->UploadID, 1, 0, 99);
  auto whole = adapter_->UploadCopyPart(ctx_, Obj("source"), obj, upload->UploadID, 2);
  ASSERT_TRUE(range && whole);
  auto done = adapter_->CompleteMultiPartUpload(ctx_, obj, upload->UploadID,
                                                {{{range->ETag, 1, {}, 0}, {whole->ETag, 2, {}, 0}}});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->ContentLength, 100 + 304);
  // The first 100 and the next 300 x's run together into 400, and "tail" comes once, from the
  // whole copy.
  EXPECT_EQ(GetString(obj).value_or(""), std::string(400, 'x') + "tail");
}

TEST_F(AzureServer, MultipartSizeRecordThatIsNotANumberFailsCompletion) {
  const auto obj = Obj("bad-size");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
  ASSERT_TRUE(upload);
  StringReader r("part");
  auto part = adapter_->UploadPart(ctx_, obj, 4, r, upload->UploadID, 1);
  ASSERT_TRUE(part);
  // Overwrite the part's size record as a damaged or foreign writer would leave it.
  auto info = resolveBlobURLInfo(Obj("bad-size_size"));
  // Goes around the adapter with a client of its own cache, because the adapter has no call that
  // writes a size record directly.
  auto container = adapter_->Clients().NewContainerClient(info->StorageAccount, info->ContainerName);
  ASSERT_TRUE(container);
  // The block ID is the Base64 form of the quoted ETag. Staging a block under an ID that is
  // already staged replaces it, so the good record is gone and completion reads "four" where it
  // expects digits.
  ASSERT_TRUE((*container)
                  ->NewBlobClient(info->BlobPath)
                  .StageBlock(ctx_, text::Base64Encode("\"" + part->ETag + "\""), "four\n"));
  // The upload of the part succeeded; the damage is found only here, when the recorded sizes are
  // read back.
  auto done = adapter_->CompleteMultiPartUpload(ctx_, obj, upload->UploadID, {{{part->ETag, 1, {}, 4}}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "parse part size \"four\": invalid syntax");
}

TEST_F(AzureServer, PreSignedMultipartCommitsPartsByNumber) {
  const auto obj = Obj("presigned");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {.Presigned = true});
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->UploadID.starts_with("presigned:")) << upload->UploadID;
  MultipartUploadCompletion completion;
  // Ten comes first here, and as text "10" would sort before "2". The parts must end up in numeric
  // order: 1, 2, 10.
  for (int number : {10, 1, 2}) {
    auto url = adapter_->GetPresignUploadPartURL(ctx_, obj, upload->UploadID, number);
    ASSERT_TRUE(url) << url.error().Message();
    auto put = Fetch("PUT", *url, "part" + std::to_string(number) + ";");
    ASSERT_EQ(put.status, 201) << put.body;
    // The ETag stays empty although the client did upload the part: in a pre-signed upload the
    // number alone identifies it.
    completion.Part.push_back({"", number, {}, 0});
  }
  auto done = adapter_->CompleteMultiPartUpload(ctx_, obj, upload->UploadID, completion);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(GetString(obj).value_or(""), "part1;part2;part10;");
  // 6 bytes each for "part1;" and "part2;" plus 7 for "part10;" make 19.
  EXPECT_EQ(done->ContentLength, 19);
}

TEST_F(AzureServer, PreSignedURLsExpireAfterTheConfiguredTime) {
  // A fixed clock makes the expiry exact. From 03:00, the default gives 03:15 and the setting of 5
  // minutes gives 03:05.
  const Time now = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours(3);
  struct Case {
    std::chrono::nanoseconds setting, want;
  };
  // Zero is the unset value and must give the default, not a URL that has expired at once.
  for (const Case& c : {Case{std::chrono::nanoseconds(0), std::chrono::minutes(15)},
                        Case{std::chrono::minutes(5), std::chrono::minutes(5)}}) {
    params::Azure s = testing::ServerSettings();
    s.PreSignedExpiry = c.setting;
    auto adapter = MustAdapter(s, {WithNowFactory([now] { return now; })});
    auto url = adapter->GetPreSignedURL(ctx_, Obj("k"), PreSignModeRead, "");
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->Expiry, now + c.want);
    // The signed expiry inside the URL must agree with the one returned beside it. It is compared
    // in escaped form, since the colons of the time become %3A in a query.
    EXPECT_NE(url->URL.find("se=" + httpclient::QueryEscape(vexmor::azure::ISO8601Seconds(now + c.want))),
              std::string::npos)
        << url->URL;
  }
}

TEST_F(AzureServer, PreSigningCanBeTurnedOff) {
  params::Azure s = testing::ServerSettings();
  s.DisablePreSigned = true;
  auto adapter = MustAdapter(s);
  // Written through the fixture's adapter, which still has pre-signing on; only the adapter made
  // above has it off.
  PutString(Obj("src"), "x");
  auto url = adapter->GetPreSignedURL(ctx_, Obj("src"), PreSignModeRead, "");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().SameAs(ErrOperationNotSupported));
  auto part = adapter->GetPresignUploadPartURL(ctx_, Obj("src"), "presigned:src", 1);
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().SameAs(ErrOperationNotSupported));
  // Copy fails with the same error, so turning pre-signing off takes this operation away too, and
  // not just the URLs handed to clients.
  Error copy = adapter->Copy(ctx_, Obj("src"), Obj("dst"));
  EXPECT_TRUE(copy.SameAs(ErrOperationNotSupported)) << copy.Message();
}

}  // namespace
}  // namespace vexmor::block::azure

namespace vexmor::block::azure {
namespace {

// Adds a small tree of blobs to the server fixture, which the tests walk under different prefixes.
class AzureWalker : public AzureServer {
 protected:
  void SetUp() override {
    AzureServer::SetUp();
    // A skip inside the base SetUp returns only from that function; without this check the writes
    // below would run with no adapter.
    if (IsSkipped()) return;
    for (const char* key : {"data/2024/q1.csv", "data/2024/q2.csv", "data/2024/r1.csv", "data/other", "top"}) {
      // The body is the key itself, so the size and ETag of an entry can be worked out from its
      // name.
      PutString(Obj(key), key);
    }
    // A directory marker as hierarchical accounts keep them, and a non-empty blob with the same mark.
    for (const auto& [key, body] : {std::pair{"data/2024/dir", ""}, std::pair{"data/2024/qfull", "x"}}) {
      // Put has no way to set metadata, so the folder mark is sent as a header on a direct upload
      // through a write URL.
      auto url = adapter_->GetPreSignedURL(ctx_, Obj(key), PreSignModeWrite, "");
      ASSERT_TRUE(url);
      ASSERT_EQ(
          Fetch("PUT", url->URL, body, {{"x-ms-blob-type", "BlockBlob"}, {"x-ms-meta-hdi_isfolder", "true"}}).status,
          201);
    }
  }
  // Collects the entries in the order the walker delivers them. On an error the entries gathered
  // so far are dropped and only the error is returned.
  Result<std::vector<ObjectStoreEntry>> WalkAll(Walker& walker, const std::string& uri, WalkOptions options = {}) {
    auto url = ParseURI(uri);
    if (!url) return Fail(url.error());
    std::vector<ObjectStoreEntry> out;
    if (Error err = walker.Walk(ctx_, *url, options, [&](const ObjectStoreEntry& e) {
          out.push_back(e);
          return Error();
        })) {
      return Fail(err);
    }
    return out;
  }
  // Returns null after a recorded failure, because a fatal assertion is not possible in a function
  // that returns a value. Callers check the pointer before they use it.
  WalkerPtr MustWalker() {
    auto url = ParseURI(ns_);
    auto walker = adapter_->GetWalker("", {.StorageURI = *url, .SkipOutOfOrder = false});
    EXPECT_TRUE(walker) << walker.error().Message();
    return walker ? *std::move(walker) : nullptr;
  }
};

std::vector<std::string> Keys(const std::vector<ObjectStoreEntry>& entries, bool relative) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(relative ? e.RelativeKey : e.FullKey);
  return out;
}

TEST_F(AzureWalker, PrefixesAfterAndFolderMarkers) {
  auto walker = MustWalker();
  ASSERT_TRUE(walker);
  auto got = WalkAll(*walker, ns_ + "/data/2024/q");
  ASSERT_TRUE(got) << got.error().Message();
  // The prefix ends in the middle of a name, yet relative keys start after its last slash:
  // "q1.csv" and not "1.csv". The non-empty qfull stays although it carries the folder mark.
  EXPECT_EQ(Keys(*got, true), (std::vector<std::string>{"q1.csv", "q2.csv", "qfull"}));
  const std::string prefix = ns_.substr(ns_.rfind('/') + 1);
  EXPECT_EQ(got->front().FullKey, prefix + "/data/2024/q1.csv");
  EXPECT_EQ(got->front().ETag, Md5Hex("data/2024/q1.csv"));
  // The body is the key "data/2024/q1.csv", which is 16 characters long.
  EXPECT_EQ(got->front().Size, 16);
  EXPECT_NE(got->front().Mtime, Time{});
  EXPECT_EQ(got->front().Address, ns_.substr(0, ns_.rfind('/')) + "/" + prefix + "/data/2024/q1.csv");
  // After a walk that ran to its end the marker is back at its default value.
  EXPECT_EQ(walker->Marker(), Mark{});

  // After names the last key already handed out: it and everything before it are skipped.
  got = WalkAll(*walker, ns_ + "/data/", {.After = prefix + "/data/2024/q2.csv", .ContinuationToken = ""});
  ASSERT_TRUE(got) << got.error().Message();
  // Keys compare byte by byte, and "f" comes after "2", so qfull follows q2.csv and is still
  // delivered.
  EXPECT_EQ(Keys(*got, true), (std::vector<std::string>{"2024/qfull", "2024/r1.csv", "other"}));

  // A URI that names only the container walks all of it with relative keys equal to the names.
  const std::string container = ns_.substr(0, ns_.rfind('/'));
  got = WalkAll(*walker, container);
  ASSERT_TRUE(got) << got.error().Message();
  // Seven blobs were written and the empty folder marker is left out. The count also relies on the
  // namespace having a container to itself.
  EXPECT_EQ(got->size(), 6u);
  EXPECT_EQ(Keys(*got, true), Keys(*got, false));
}

TEST_F(AzureWalker, CallbackErrorsStopTheWalkAtTheirEntry) {
  auto walker = MustWalker();
  ASSERT_TRUE(walker);
  auto url = ParseURI(ns_ + "/data/");
  const Error stop = errors::New("stop");
  int calls = 0;
  // The marker data/2024/dir sorts first but does not reach the callback, so q1.csv is call 1 and
  // q2.csv is call 2, where the walk stops.
  Error err = walker->Walk(ctx_, *url, {}, [&](const ObjectStoreEntry&) { return ++calls == 2 ? stop : Error(); });
  EXPECT_TRUE(err.SameAs(stop));
  const std::string prefix = ns_.substr(ns_.rfind('/') + 1);
  // The marker names the entry whose callback failed, and HasMore stays true because the walk did
  // not reach its end.
  EXPECT_EQ(walker->Marker().LastKey, prefix + "/data/2024/q2.csv");
  EXPECT_TRUE(walker->Marker().HasMore);
}

TEST_F(AzureWalker, StorageURIsOutsideTheAdapterAreRefused) {
  struct Case {
    std::string uri;
    std::string error;
  };
  // The first two cases are refused for their domain and their scheme; the third has the expected
  // domain and is still refused. All three fail when the walker is requested, before any walk
  // begins.
  const std::vector<Case> cases{
      {"https://acct.blob.core.chinacloudapi.cn/c/p",
       "domain mismatch! expected: blob.core.windows.net, got: blob.core.chinacloudapi.cn. invalid Azure Domain"},
      {"s3://bucket/p", "expected storage type https: invalid address"},
      {"https://acct.blob.core.windows.net/c/q1.csv", "invalid Azure storage URL"},
  };
  for (const auto& c : cases) {
    auto walker = adapter_->GetWalker("", {.StorageURI = *ParseURI(c.uri), .SkipOutOfOrder = false});
    ASSERT_FALSE(walker) << c.uri;
    EXPECT_EQ(walker.error().Message(), c.error);
  }
  auto walker = MustWalker();
  ASSERT_TRUE(walker);
  // A URL without a container is refused by the walk itself, even on a walker that was created for
  // a good one.
  Error err = walker->Walk(ctx_, *ParseURI("https://acct.blob.core.windows.net"), {},
                           [](const ObjectStoreEntry&) { return Error(); });
  // The sentinel stays recognisable inside the longer message, so callers can test for it without
  // comparing text.
  EXPECT_TRUE(errors::Is(err, ErrInvalidAzureStorageURL));
  EXPECT_EQ(err.Message(),
            "invalid Azure storage URL: could not parse container URL: https://acct.blob.core.windows.net");
}

}  // namespace
}  // namespace vexmor::block::azure

namespace vexmor::block::azure {
namespace {

// Tokens use the URL alphabet without padding: "+" becomes "-", "/" becomes "_", and the trailing
// "=" signs go, so "a" gives "YQ" and not "YQ==".
std::string Base64URL(const std::string& s) {
  std::string b = text::Base64Encode(s);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (b.ends_with('=')) b.pop_back();
  return b;
}

// An identity platform of our own: it hands out tokens of the shape the emulator accepts (it checks
// issuer, audience and lifetime, not signatures) to each source of the default chain that asks for
// the storage resource with the right proof, and counts the requests.
class TokenIssuer {
 public:
  TokenIssuer() {
    server_.SetHandler([this](const test::httptest::RecordedRequest& r) -> test::httptest::CannedResponse {
      ++requests;
      {
        std::lock_guard lock(mu_);
        // Refused requests are recorded as well, so a comparison with Targets() also proves that
        // no failed attempt came before the good one.
        targets_.push_back(r.target);
      }
      const std::string resource = "resource=" + httpclient::QueryEscape("https://storage.azure.com");
      // The authority's token request: a form POST that proves itself with a client secret or with
      // the federated token. The slash of the secret must arrive escaped as %2F, or the request is
      // refused.
      const bool grant =
          r.method == "POST" && r.target == "/tenant-1/oauth2/v2.0/token" &&
          r.body.find("grant_type=client_credentials") != std::string::npos &&
          r.body.find("scope=" + httpclient::QueryEscape("https://storage.azure.com/.default")) != std::string::npos &&
          (r.body.find("client_secret=s3cr%2Ft") != std::string::npos ||
           r.body.find("client_assertion=federated-1") != std::string::npos);
      // Each of the two managed identity endpoints demands its own header: a fixed "Metadata:
      // true" on one, and on the other the value the environment gave in IDENTITY_HEADER.
      const bool managed =
          r.method == "GET" && r.target.find(resource) != std::string::npos &&
          ((r.target.starts_with("/metadata/identity/oauth2/token?") && r.Header("Metadata") == "true") ||
           (r.target.starts_with("/msi?") && r.Header("X-IDENTITY-HEADER") == "id-header"));
      if (!grant && !managed) return {400, "Bad Request", {}, "{}"};
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // The token starts 60 seconds in the past, so a checker whose clock runs slightly behind
      // still accepts it. The doubled braces are how fmt writes a single one.
      const std::string claims = fmt::format(
          R"({{"aud":"https://storage.azure.com","iss":"https://sts.windows.net/tenant-1/","iat":{},"nbf":{},"exp":{},"oid":"object-1","tid":"tenant-1"}})",
          now - 60, now - 60, now + 3600);
      const std::string jwt = Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(claims) + ".c2ln";
      // Managed identity endpoints say when the token expires, the authority for how long it lasts.
      const std::string expiry = managed ? fmt::format(R"("expires_on":"{}")", now + 3600) : R"("expires_in":3600)";
      return {200,
              "OK",
              {{"Content-Type", "application/json"}},
              R"({"token_type":"Bearer",)" + expiry + R"(,"access_token":")" + jwt + "\"}"};
    });
  }

  // vars, with the authority and the instance metadata service at this issuer, and IDENTITY_ENDPOINT
  // a path on it.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> vars) const {
    // emplace keeps a value that vars already holds, so a test can point either host elsewhere.
    vars.emplace("AZURE_AUTHORITY_HOST", server_.URL());
    vars.emplace("AZURE_POD_IDENTITY_AUTHORITY_HOST", server_.URL());
    // "/msi" becomes the issuer's URL followed by "/msi". The variable is not added when absent,
    // as its presence makes the chain use that endpoint.
    if (auto it = vars.find("IDENTITY_ENDPOINT"); it != vars.end()) it->second = server_.URL() + it->second;
    return vars;
  }
  std::vector<std::string> Targets() const {
    // The lock covers the copy, since the handler may be adding a target at the same moment.
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::atomic<int> requests{0};

 private:
  test::httptest::RecordingServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

// The slash in the secret is there to test form escaping; the issuer looks for the escaped text.
const std::map<std::string, std::string> kSecret = {
    {"AZURE_TENANT_ID", "tenant-1"}, {"AZURE_CLIENT_ID", "client-1"}, {"AZURE_CLIENT_SECRET", "s3cr/t"}};

// Finds a parameter only behind an "&", so the first one after "?" gives an empty string, as does
// an absent one. For the last parameter find returns npos, and substr then simply runs to the end
// of the URL.
std::string QueryValue(const std::string& url, const std::string& name) {
  const size_t at = url.find("&" + name + "=");
  if (at == std::string::npos) return "";
  const size_t begin = at + name.size() + 2;
  return url.substr(begin, url.find('&', begin) - begin);
}

TEST_F(AzureServer, WithoutAKeyTokensReachTheAccountAndSignDelegationURLs) {
  TokenIssuer issuer;
  // Set before the adapter is made and kept until the end of the test, because credentials are
  // resolved only when the first client is built.
  vexmor::azure::testing::ScopedEnv env(issuer.Env(kSecret));
  params::Azure s = testing::ServerSettings();
  // With a key present the shared key would be used; clearing it sends the adapter to the token
  // sources.
  s.StorageAccessKey.clear();
  auto adapter = MustAdapter(s);
  StringReader r("through a token");
  ASSERT_TRUE(adapter->Put(ctx_, Obj("t"), 15, r, {}));
  auto first = adapter->GetPreSignedURL(ctx_, Obj("t"), PreSignModeRead, "");
  ASSERT_TRUE(first) << first.error().Message();
  // The object and tenant IDs come from the token's oid and tid claims. Their presence shows that
  // the URL is signed with a delegation key and not with an account key.
  EXPECT_NE(first->URL.find("&skoid=object-1&sktid=tenant-1&"), std::string::npos) << first->URL;
  auto got = Fetch("GET", first->URL);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "through a token");
  // The delegation key is asked for once and then reused; the token too.
  auto second = adapter->GetPreSignedURL(ctx_, Obj("t"), PreSignModeRead, "");
  ASSERT_TRUE(second);
  // skt is the start time of the delegation key; the same value in both URLs shows that they share
  // one key.
  EXPECT_EQ(QueryValue(second->URL, "skt"), QueryValue(first->URL, "skt"));
  // One token served the Put, the request for the delegation key and both URLs.
  EXPECT_EQ(issuer.requests.load(), 1);
  // A URL signed with the key is refused once tampered with.
  std::string tampered = first->URL;
  tampered.replace(tampered.find("sp=r"), 4, "sp=rw");
  EXPECT_EQ(Fetch("GET", tampered).status, 403);
}

// Every source of the default chain serves the adapter, not only a service principal's secret.
TEST_F(AzureServer, DefaultChainReachesWorkloadAndManagedIdentity) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "azure-federated-token";
  // The stream is a temporary that closes at the end of this statement, so the text is in the file
  // before any credential reads it.
  std::ofstream(file) << "federated-1";
  struct Case {
    std::map<std::string, std::string> env;
    std::string token_request;  // the start of the one request that fetched the token
  };
  // The environment alone picks the source: a token file leads to the tenant's endpoint, nothing
  // at all to instance metadata, a lone client ID to the same place with client_id added, and an
  // identity endpoint with its header to /msi.
  const std::vector<Case> cases = {
      {{{"AZURE_TENANT_ID", "tenant-1"},
        {"AZURE_CLIENT_ID", "client-1"},
        {"AZURE_FEDERATED_TOKEN_FILE", file.string()}},
       "/tenant-1/oauth2/v2.0/token"},
      {{}, "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=https%3A%2F%2Fstorage.azure.com"},
      {{{"AZURE_CLIENT_ID", "user-assigned"}},
       "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=https%3A%2F%2Fstorage.azure.com"
       "&client_id=user-assigned"},
      {{{"IDENTITY_ENDPOINT", "/msi"}, {"IDENTITY_HEADER", "id-header"}},
       "/msi?api-version=2019-08-01&resource=https%3A%2F%2Fstorage.azure.com"},
  };
  for (const auto& c : cases) {
    // A new issuer for each case keeps the list of targets free of earlier requests.
    TokenIssuer issuer;
    vexmor::azure::testing::ScopedEnv env(issuer.Env(c.env));
    params::Azure s = testing::ServerSettings();
    s.StorageAccessKey.clear();
    auto adapter = MustAdapter(s);
    StringReader r("via identity");
    auto put = adapter->Put(ctx_, Obj("mi"), 12, r, {});
    ASSERT_TRUE(put) << c.token_request << ": " << put.error().Message();
    auto got = adapter->Get(ctx_, Obj("mi"));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*ReadAll(**got), "via identity");
    // Exactly one request, at the expected place: no other source was asked over HTTP first, and
    // Get reused the token that Put had fetched.
    EXPECT_EQ(issuer.Targets(), std::vector<std::string>{c.token_request});
  }
  std::filesystem::remove(file);
}

// Needs no server, since each of these builds is expected to fail before a request is made, and so
// it does not use the fixture.
TEST(AzureCredentials, MissingOrMalformedCredentialsFailAtFirstUse) {
  // Not a key: the shared key path refuses it.
  auto bad_key = BuildAzureServiceClient(params::Azure{.StorageAccount = "acct", .StorageAccessKey = "not a key"});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().Message(), "invalid credentials: decode account key: not standard base64 text");
  // No key, and an environment that names an unusable source: the default chain has nothing to offer.
  {
    vexmor::azure::testing::ScopedEnv env(
        {{"AZURE_TENANT_ID", "../other"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "s"}});
    auto none = BuildAzureServiceClient(params::Azure{.StorageAccount = "acct"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "missing credentials: AZURE_TENANT_ID is not a tenant id");
  }
  // The adapter builds no client up front; a failed build is not kept.
  auto adapter = NewAdapter(context::Background(), params::Azure{.StorageAccount = "acct", .StorageAccessKey = "!"});
  ASSERT_TRUE(adapter);
  // The second round must report the same kind of error as the first, and not hand out something
  // the failed build left in the cache.
  for (int i = 0; i < 2; ++i) {
    auto client = (*adapter)->Clients().NewServiceClient("acct");
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().Message().starts_with("invalid credentials: ")) << client.error().Message();
  }
}

}  // namespace
}  // namespace vexmor::block::azure
