/*
 * Drives the storage client over HTTP against one fake server that the cases share, and compares
 * its signed URLs with those of a separate signer. The fixture gives each test its own client and
 * two helpers that upload and read whole strings through whichever client is in place, so a test
 * changes chunk size or retry behaviour by replacing that client. Object names are unique, since
 * the bucket is shared. Server faults are process-wide state on the fake, held by a guard object
 * that resets them at the end of its scope. Later cases bypass the client and send raw requests,
 * or run a Node script, to check the fake itself.
 */
#include "platform/gcs/client.h"

#include <gtest/gtest.h>

// Option records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/httpclient/client.h"
#include "test/gcsfake/fake_gcs.h"
#include "test/support/subprocess.h"

namespace vexmor::gcs {
namespace {

using test::gcsfake::Shared;

constexpr std::string_view kBucket = "vexmor-test";
// 2026-01-02 03:04:05 UTC. The oracle request below spells the same instant as a literal
// timestamp, so the two have to change together.
const Time kSignTime = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                       std::chrono::minutes(4) + std::chrono::seconds(5);

// Parses the credentials afresh at each call, so a caller owns its copy and may alter it, as the
// forged-key case does.
ServiceAccount FakeAccount() {
  auto account = ParseServiceAccountJSON(Shared().credentials_json);
  EXPECT_TRUE(account) << account.error().Message();
  return *account;
}

// In process 4321 the first call with "obj" gives "client-test/4321-0/obj" and the next call gets
// 4321-1. The pid keeps concurrent test processes apart and the counter keeps calls within one
// process apart.
std::string Unique(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("client-test/{}-{}/{}", ::getpid(), n++, stem);
}

// The framework builds a new fixture for each test, so a replaced client_ does not carry over.
// Objects stored in the bucket and faults set on the fake are outside the fixture and do.
class ClientTest : public ::testing::Test {
 protected:
  // Token requests and storage requests go through the same HTTP client here. The small default
  // chunk lets uploads of a few hundred KiB reach the chunked form.
  std::unique_ptr<Client> MakeClient(size_t chunk = 256 * 1024, RetryOptions retry = {}) {
    auto http = httpclient::NewClient({});
    return std::make_unique<Client>(ClientOptions{.Endpoint = Shared().endpoint,
                                                  .Tokens = NewServiceAccountTokenSource(FakeAccount(), http),
                                                  .Signer = FakeAccount(),
                                                  .HTTP = http,
                                                  .UploadChunkSize = chunk,
                                                  .Retry = std::move(retry)});
  }

  // Feeds the data in pieces that do not line up with the chunks: with the defaults the third
  // piece covers bytes 200000 to 299999 and crosses the chunk edge at 262144. Empty data skips the
  // loop, so Close alone has to create the object. A failed Write returns at once and the writer
  // is destroyed without Close.
  Result<ObjectAttrs> PutString(const std::string& object, const std::string& data, WriterOptions options = {},
                                size_t piece = 100000) {
    auto writer = client_->NewWriter(ctx_, std::string(kBucket), object, options);
    if (!writer) return Fail(writer.error());
    for (size_t at = 0; at < data.size(); at += piece) {
      if (Error err = (*writer)->Write(std::string_view(data).substr(at, piece))) return Fail(err);
    }
    return (*writer)->Close();
  }

  // A length of -1 reads to the end of the object. A refusal to open and a failure in the middle
  // of the body both come back as the error of the one result.
  Result<std::string> Read(const std::string& object, int64_t offset = 0, int64_t length = -1,
                           const EncryptionKey& key = std::nullopt) {
    auto body = client_->NewRangeReader(ctx_, std::string(kBucket), object, offset, length, key);
    if (!body) return Fail(body.error());
    return httpclient::ReadAllAndClose(body->get());
  }

  // The factor 131 alone would repeat after 256 bytes, and chunk sizes are multiples of 256. The i
  // / 251 term breaks that: byte 0 is 0 but byte 256 is 1, so a chunk stored at the wrong place or
  // twice shows up in a comparison.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
  }

  Context ctx_ = context::Background();
  // PutString and Read use whatever client is here at the time of the call, which is why tests
  // assign to it instead of passing a client along.
  std::unique_ptr<Client> client_ = MakeClient();
};

// Signing needs no request to the storage service. The same inputs go to the oracle as JSON, and
// the URLs have to agree byte for byte and in the same order.
TEST(SignedURL, MatchesTheIndependentOracle) {
  const ServiceAccount account = FakeAccount();
  struct Case {
    std::string method, object;
    std::vector<std::pair<std::string, std::string>> query;
  };
  const std::vector<Case> cases{
      {"GET", "data/file.csv", {}},
      {"PUT", "data/file.csv.part_00007", {}},
      // Blanks, reserved characters and UTF-8 in the name; "/" stays a separator.
      {"GET", "dir with space/a+b=c&d;e~f/ünï.txt", {}},
      {"GET", "reports/q1.csv", {{"response-content-disposition", "attachment; filename=\"a b.csv\""}}},
  };
  std::vector<std::string> ours;
  nlohmann::json requests = nlohmann::json::array();
  for (const Case& c : cases) {
    SignedURLOptions opts{.GoogleAccessID = account.ClientEmail,
                          .PrivateKeyPEM = account.PrivateKeyPEM,
                          .Method = c.method,
                          .Expires = kSignTime + std::chrono::minutes(15),
                          .QueryParameters = c.query,
                          .Scheme = "https",
                          .Hostname = "storage.googleapis.com"};
    auto url = SignedURLV4(kBucket, c.object, opts, kSignTime);
    ASSERT_TRUE(url) << url.error().Message();
    ours.push_back(*url);
    // These fields restate the options above in the oracle's terms: the timestamp is kSignTime and
    // 900 is the 15 minutes in seconds. A change on one side only makes the URLs differ.
    requests.push_back({{"credentials", nlohmann::json::parse(Shared().credentials_json)},
                        {"bucket", kBucket},
                        {"object", c.object},
                        {"method", c.method},
                        {"timestamp", "20260102T030405Z"},
                        {"expires", 900},
                        {"host", "storage.googleapis.com"},
                        {"scheme", "https"},
                        {"query", c.query}});
  }
  EXPECT_EQ(ours, test::gcsfake::V4Oracle(requests.dump()));
}

// The expiry is measured from the signing time passed in, not from the wall clock, so fixed dates
// work. The upper limit itself is accepted and one second more is refused, while an expiry equal
// to the signing time is already too late.
TEST(SignedURL, ExpiryMustBeInTheFutureAndWithinSevenDays) {
  const ServiceAccount account = FakeAccount();
  struct Case {
    std::chrono::seconds expires_in;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{std::chrono::seconds(1), true},
                                         {kMaxSignedURLExpiry, true},
                                         {kMaxSignedURLExpiry + std::chrono::seconds(1), false},
                                         {std::chrono::seconds(0), false},
                                         {std::chrono::seconds(-60), false}}) {
    SCOPED_TRACE(c.expires_in.count());
    auto url = SignedURLV4(kBucket, "o",
                           {.GoogleAccessID = account.ClientEmail,
                            .PrivateKeyPEM = account.PrivateKeyPEM,
                            .Expires = kSignTime + c.expires_in},
                           kSignTime);
    EXPECT_EQ(static_cast<bool>(url), c.ok);
    if (!url) {
      // A bad expiry has to be reported as an options error, which callers can tell apart from a
      // failure to sign.
      EXPECT_TRUE(errors::Is(url.error(), ErrSignedURLOptions));
    }
  }
}

TEST_F(ClientTest, TokensComeFromTheGrantAndAForeignKeyIsRefused) {
  // The fake answers 401 without a token it issued, so a 404 shows that the grant worked.
  auto missing = client_->Attrs(ctx_, std::string(kBucket), Unique("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrObjectNotExist)) << missing.error().Message();

  // A freshly generated key is well formed but does not belong to the account, so the refusal
  // below comes from the signature check and not from a parse error.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> foreign(EVP_RSA_gen(2048), &EVP_PKEY_free);
  ASSERT_TRUE(foreign);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), foreign.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* pem = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero. The size is
  // therefore needed, and the text must be copied before the BIO is freed.
  const long pem_size = BIO_get_mem_data(bio.get(), &pem);
  // The account's identity stays and only the key changes, so the grant names a known account with
  // a signature that does not match it.
  ServiceAccount forged = FakeAccount();
  forged.PrivateKeyPEM.assign(pem, static_cast<size_t>(pem_size));
  auto http = httpclient::NewClient({});
  Client impostor(ClientOptions{.Endpoint = Shared().endpoint,
                                .Tokens = NewServiceAccountTokenSource(forged, http),
                                .Signer = std::nullopt,
                                .HTTP = http});
  auto refused = impostor.Attrs(ctx_, std::string(kBucket), "anything");
  ASSERT_FALSE(refused);
  // The failure belongs to the token request, ahead of the object lookup, and has its own error
  // kind. The server's reason must survive in the message, but the key text must not leak into it.
  EXPECT_TRUE(errors::Is(refused.error(), ErrTokenRequest)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("invalid_grant"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("PRIVATE KEY"), std::string::npos);

  // With no token source to fail, the request reaches the storage endpoint and is refused there,
  // so the kind is a service error and not a token error.
  Client anonymous(
      ClientOptions{.Endpoint = Shared().endpoint, .Tokens = NoAuth(), .Signer = std::nullopt, .HTTP = http});
  auto unauthorized = anonymous.Attrs(ctx_, std::string(kBucket), "anything");
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(errors::Is(unauthorized.error(), ErrServiceError));
  EXPECT_NE(unauthorized.error().Message().find("Error 401"), std::string::npos) << unauthorized.error().Message();
}

// The largest size, 700000 bytes, makes two full chunks of 262144 and a last one of 175712.
TEST_F(ClientTest, UploadsInOneRequestOrInChunksAndReadsRanges) {
  // Chunks are 256 KiB here: sizes around one chunk take both upload forms and the chunk edges.
  for (size_t size : {size_t{0}, size_t{1}, size_t{256 * 1024}, size_t{256 * 1024 + 1}, size_t{700 * 1000}}) {
    SCOPED_TRACE(size);
    const std::string object = Unique("obj"), data = Pattern(size);
    auto put = PutString(object, data);
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(put->Size, static_cast<int64_t>(size));
    auto whole = Read(object);
    ASSERT_TRUE(whole) << whole.error().Message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, which run to
    // hundreds of kilobytes here.
    EXPECT_TRUE(*whole == data);
    // Smaller sizes have no middle. For one byte the length below would be -1, which means read to
    // the end, and for an empty object the tail offset would be negative.
    if (size < 2) continue;
    // Leaves out the first and the last byte: for 262145 bytes this asks for offset 1 and length
    // 262143, so an error of one at either end changes the result.
    auto middle = Read(object, 1, static_cast<int64_t>(size) - 2);
    ASSERT_TRUE(middle) << middle.error().Message();
    EXPECT_TRUE(*middle == data.substr(1, size - 2));
    auto tail = Read(object, static_cast<int64_t>(size) - 1, -1);
    ASSERT_TRUE(tail) << tail.error().Message();
    EXPECT_EQ(*tail, data.substr(size - 1));
  }
}

// The sizes cover an empty object, a single request and an upload of more than one chunk, since
// metadata has to be sent in both forms.
TEST_F(ClientTest, CustomMetadataIsStoredInEitherUploadForm) {
  const WriterOptions options{.Key = std::nullopt, .KMSKeyName = "", .Metadata = {{"k", "v"}, {"other", "x y"}}};
  for (size_t size : {size_t{0}, size_t{10}, size_t{256 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    const std::string object = Unique("meta"), data = Pattern(size);
    auto put = PutString(object, data, options);
    ASSERT_TRUE(put) << put.error().Message();
    // Looks the object up again, so the check is on what was stored and not on the upload's own
    // answer.
    auto attrs = client_->Attrs(ctx_, std::string(kBucket), object);
    ASSERT_TRUE(attrs) << attrs.error().Message();
    EXPECT_EQ(attrs->Metadata, options.Metadata);
    EXPECT_EQ(attrs->Size, static_cast<int64_t>(size));
    auto whole = Read(object);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_TRUE(*whole == data);
  }
}

TEST_F(ClientTest, AWriterDroppedBeforeCloseStoresNothing) {
  const std::string object = Unique("dropped");
  {
    // The inner scope destroys the writer without a Close before the lookup that follows it.
    auto writer = client_->NewWriter(ctx_, std::string(kBucket), object, {});
    ASSERT_TRUE(writer);
    // More than one chunk: a resumable session is open when the writer goes.
    ASSERT_FALSE((*writer)->Write(Pattern(600 * 1024)));
  }
  auto attrs = client_->Attrs(ctx_, std::string(kBucket), object);
  ASSERT_FALSE(attrs);
  EXPECT_TRUE(errors::Is(attrs.error(), ErrObjectNotExist));
}

TEST_F(ClientTest, ConditionalUploadsStoreOnlyOverTheGenerationNamed) {
  // Both upload forms: one request below the chunk size, a resumable session above it.
  for (size_t size : {size_t{10}, size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string object = Unique("cond");
    WriterOptions absent;
    // Zero asks that no object of this name exists yet. It is not the same as leaving the field
    // unset, which makes the write unconditional.
    absent.IfGenerationMatch = 0;
    auto first = PutString(object, Pattern(size), absent);
    ASSERT_TRUE(first) << first.error().Message();
    auto again = PutString(object, "other", absent);
    ASSERT_FALSE(again);
    EXPECT_TRUE(errors::Is(again.error(), ErrPreconditionFailed)) << again.error().Message();
    // A failed precondition matches both kinds, so code that handles service errors in general
    // also catches it.
    EXPECT_TRUE(errors::Is(again.error(), ErrServiceError));
    // The refused upload must leave the first contents as they were.
    EXPECT_TRUE(*Read(object) == Pattern(size));
  }
}

TEST_F(ClientTest, ListsPageByPageWithPrefixDelimiterAndStartOffset) {
  const std::string base = Unique("list") + "/";
  for (const char* name : {"a/1", "a/2", "b", "c/x", "c/y", "d"}) ASSERT_TRUE(PutString(base + name, name));
  auto collect = [&](ListQuery query) {
    // Two entries a page force the iterator to follow page tokens: the six names need at least
    // three pages.
    query.PageSize = 2;
    std::set<std::string> seen;
    auto it = client_->List(ctx_, std::string(kBucket), query);
    for (;;) {
      // There are three outcomes: an error, a success holding no entry, which marks the end, and a
      // success holding an entry. The loop stops on the first two, so a failing server cannot keep
      // it running.
      auto next = it->Next();
      EXPECT_TRUE(next) << next.error().Message();
      if (!next || !*next) break;
      // An entry is either a collapsed prefix or an object. The marker keeps a prefix such as "a/"
      // from being taken for an object of that name.
      seen.insert((*next)->Prefix.empty() ? (*next)->Name.substr(base.size())
                                          : "prefix:" + (*next)->Prefix.substr(base.size()));
    }
    return seen;
  };
  // With the delimiter a/1 and a/2 fold into one prefix entry, and so do c/x and c/y.
  EXPECT_EQ(collect({.Prefix = base, .Delimiter = "/"}), (std::set<std::string>{"b", "d", "prefix:a/", "prefix:c/"}));
  // The start offset is inclusive: b itself is listed, while a/1 and a/2 sort before it and drop
  // out.
  EXPECT_EQ(collect({.Prefix = base, .StartOffset = base + "b"}), (std::set<std::string>{"b", "c/x", "c/y", "d"}));
  EXPECT_EQ(collect({.Prefix = base + "c/"}), (std::set<std::string>{"c/x", "c/y"}));
}

TEST_F(ClientTest, ComposeTakesOneToThirtyTwoSources) {
  const std::string base = Unique("compose");
  std::vector<std::string> sources;
  std::string expected;
  // Makes one source more than the service accepts. Each holds its own number as text, so the
  // joined result also proves the order.
  for (int i = 0; i < 33; ++i) {
    sources.push_back(fmt::format("{}/{:02d}", base, i));
    ASSERT_TRUE(PutString(sources.back(), std::to_string(i)));
    expected += std::to_string(i);
  }
  auto too_many = client_->Compose(ctx_, std::string(kBucket), base + "/all", sources, {});
  ASSERT_FALSE(too_many);
  // Too many sources are refused by the service, while an empty list has an error kind of its own.
  EXPECT_TRUE(errors::Is(too_many.error(), ErrServiceError));
  EXPECT_NE(too_many.error().Message().find("exceeds the maximum (32)"), std::string::npos);
  auto none = client_->Compose(ctx_, std::string(kBucket), base + "/none", {}, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoComposeSources));

  sources.pop_back();
  // The source just removed held "32", so two characters leave the expected text with it.
  expected.resize(expected.size() - 2);
  auto composed = client_->Compose(ctx_, std::string(kBucket), base + "/all", sources, {});
  ASSERT_TRUE(composed) << composed.error().Message();
  EXPECT_TRUE(composed->MD5.empty());  // composed objects carry no MD5
  // A failed read turns into "?", which cannot equal the expected digits, so the comparison covers
  // both failures.
  EXPECT_EQ(Read(base + "/all").value_or("?"), expected);
}

TEST_F(ClientTest, CustomerKeysTravelWithEveryRequestThatNeedsThem) {
  const std::string object = Unique("csek"), key(32, 'k');
  auto put = PutString(object, "secret bytes", {.Key = key, .KMSKeyName = "", .IfGenerationMatch = {}});
  ASSERT_TRUE(put) << put.error().Message();
  // The attributes report a hash of the customer key, which marks the object as encrypted with
  // one.
  EXPECT_FALSE(put->CustomerKeySHA256.empty());
  auto without = Read(object);
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().Message().find("customer-supplied encryption key"), std::string::npos);
  EXPECT_EQ(Read(object, 0, -1, key).value_or("?"), "secret bytes");

  // The key given here opens the source only. The destination options name none, so the copy can
  // be read without a key.
  auto copied = client_->Copy(ctx_, std::string(kBucket), object, key, std::string(kBucket), object + ".plain", {});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(copied->CustomerKeySHA256.empty());
  EXPECT_EQ(Read(object + ".plain").value_or("?"), "secret bytes");

  // Keys of 31 and 33 bytes lie on either side of the required 32. Both are refused when the
  // writer or reader is created, before any object data moves.
  auto short_key = client_->NewWriter(ctx_, std::string(kBucket), object,
                                      {.Key = std::string(31, 'k'), .KMSKeyName = "", .IfGenerationMatch = {}});
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(errors::Is(short_key.error(), ErrInvalidEncryptionKey));
  auto short_read = client_->NewRangeReader(ctx_, std::string(kBucket), object, 0, -1, std::string(33, 'k'));
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(errors::Is(short_read.error(), ErrInvalidEncryptionKey));
}

TEST_F(ClientTest, LargeCopiesTakeSeveralRewriteCalls) {
  // The fake finishes copies of more than 1 MiB only on a second call with its rewrite token.
  const std::string object = Unique("big"), data = Pattern(1536 * 1024);
  // One Write of 1 MiB spans four chunks of 256 KiB, the opposite of the small pieces used
  // elsewhere.
  ASSERT_TRUE(PutString(object, data, {}, 1 << 20));
  auto copied =
      client_->Copy(ctx_, std::string(kBucket), object, std::nullopt, std::string(kBucket), object + ".copy", {});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->Size, static_cast<int64_t>(data.size()));
  auto back = Read(object + ".copy");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
}

// The fake's faults for one test, switched off again when it ends.
class FakeFaults {
 public:
  // The JSON names just the settings to change. Configure answers with an empty string on success
  // and with a message otherwise.
  explicit FakeFaults(const std::string& config) { EXPECT_EQ(test::gcsfake::Configure(config), ""); }
  // The fake outlives the test, so a setting left on would reach later ones. A fault newly used
  // through this class has to be added to this list, or it stays on.
  ~FakeFaults() {
    EXPECT_EQ(
        test::gcsfake::Configure(
            R"({"anonymous":false,"fault_rate":0,"drop_rate":0,"drop_next":0,"cut_next":0,"short_writes":false})"),
        "");
  }
};

// The limits for the waits run 1, 2, 4, 4 ms and so on, so many retries cost little time. The long
// total leaves room for runs of bad luck with random faults.
RetryOptions FastRetries(bool always = false) {
  return RetryOptions{.Initial = std::chrono::milliseconds(1),
                      .Max = std::chrono::milliseconds(4),
                      .Multiplier = 2,
                      .MaxElapsed = std::chrono::seconds(60),
                      .AlwaysRetryWrites = always};
}

// One request to the fake outside the client: status, a header asked for, and the body.
struct RawAnswer {
  // Stays 0 when no answer arrived, which no real HTTP status equals.
  int status = 0;
  std::string header;
  std::string body;
};

// Adds a token for the account unless the caller has set its own Authorization header, which is
// how a forged token gets through unchanged. An empty body is sent as no body at all.
RawAnswer Raw(const std::string& method, const std::string& url, httpclient::Header header, std::string body = "",
              const std::string& want_header = "") {
  auto token = NewServiceAccountTokenSource(FakeAccount(), httpclient::NewClient({}))->Token(context::Background());
  EXPECT_TRUE(token);
  if (token && !header.Has("Authorization")) header.Set("Authorization", "Bearer " + *token);
  auto parsed = httpclient::ParseURL(url);
  EXPECT_TRUE(parsed) << url;
  auto rsp = httpclient::NewClient({})->Do(
      httpclient::Request{method, *parsed, std::move(header),
                          body.empty() ? nullptr : httpclient::BytesBody(std::move(body)), context::Background()});
  EXPECT_TRUE(rsp) << rsp.error().Message();
  if (!rsp) return {};
  // The body is read to its end before the answer is put together, and the response object still
  // owns it at that point.
  auto text = httpclient::ReadAllAndClose((*rsp)->body.get());
  return {(*rsp)->status_code, want_header.empty() ? "" : (*rsp)->header.Get(want_header), text.value_or("")};
}

// Both clients are moved into client_ and back in each round, because PutString and Read act on
// that member. The order matters: a client has to be returned before the next one takes its place.
TEST_F(ClientTest, RetriesRideOutBusyAnswersOnEveryOperation) {
  FakeFaults faults(R"({"fault_rate":0.3})");
  auto conditional = MakeClient(256 * 1024, FastRetries());
  auto always = MakeClient(256 * 1024, FastRetries(/*always=*/true));
  const std::string base = Unique("busy");
  // With a precondition, a repeated write cannot overwrite anything, so the client may retry it
  // without AlwaysRetryWrites.
  const WriterOptions absent{.Key = std::nullopt, .KMSKeyName = "", .Metadata = {}, .IfGenerationMatch = 0};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Small objects in one request, the rest in resumable sessions of three chunks.
    const std::string object = fmt::format("{}/{}", base, i), data = Pattern(i % 2 == 0 ? 100 : 600 * 1024);
    client_ = std::move(conditional);
    auto put = PutString(object, data, absent);
    ASSERT_TRUE(put) << put.error().Message();
    auto back = Read(object);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == data);
    ASSERT_TRUE(client_->Attrs(ctx_, std::string(kBucket), object));
    ASSERT_TRUE(client_->Compose(ctx_, std::string(kBucket), object + ".composed", {object, object}, absent));
    ASSERT_TRUE(client_->Copy(ctx_, std::string(kBucket), object, std::nullopt, std::string(kBucket), object + ".copy",
                              absent));
    conditional = std::move(client_);
    // Unconditional writes only with a client told that repeating them is safe.
    client_ = std::move(always);
    ASSERT_TRUE(PutString(object + ".plain", data));
    // Delete returns an error value, so false means success. Removing the object also keeps it out
    // of the listing counted at the end.
    ASSERT_FALSE(client_->Delete(ctx_, std::string(kBucket), object + ".plain"));
    always = std::move(client_);
  }
  client_ = std::move(conditional);
  auto it = client_->List(ctx_, std::string(kBucket), {.Prefix = base + "/", .PageSize = 3});
  int listed = 0;
  for (;;) {
    auto next = it->Next();
    ASSERT_TRUE(next) << next.error().Message();
    if (!*next) break;
    ++listed;
  }
  // Ten rounds leave three objects each: the upload, the composed one and the copy.
  EXPECT_EQ(listed, 30);
}

TEST_F(ClientTest, RetriesWaitWithJitteredBackoffWithinTheDeadlineAndSkipUnconditionalWrites) {
  FakeFaults faults(R"({"fault_rate":1.0})");
  // A clock that only the waits move, so the test takes no time.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto waits = std::make_shared<std::vector<std::chrono::nanoseconds>>();
  RetryOptions retry{.Initial = std::chrono::milliseconds(100),
                     .Max = std::chrono::milliseconds(800),
                     .Multiplier = 2,
                     .MaxElapsed = std::chrono::seconds(5),
                     .AlwaysRetryWrites = false,
                     .Now = [now] { return *now; },
                     .Sleep =
                         [now, waits](const Context&, std::chrono::nanoseconds d) {
                           // Records the wait and moves the clock by that much, so elapsed time
                           // grows as it would with a real sleep. Returning false lets the retries
                           // go on.
                           waits->push_back(d);
                           *now += d;
                           return false;
                         }};
  client_ = MakeClient(256 * 1024, retry);

  auto put = PutString(Unique("never"), "x");
  ASSERT_FALSE(put);
  EXPECT_TRUE(errors::Is(put.error(), ErrServiceError)) << put.error().Message();
  // The upload sets no generation and AlwaysRetryWrites is off, so it must fail at the first
  // answer without a single wait.
  EXPECT_TRUE(waits->empty()) << "an unconditional upload was repeated";

  auto attrs = client_->Attrs(ctx_, std::string(kBucket), "anything");
  ASSERT_FALSE(attrs);
  EXPECT_TRUE(attrs.error().Message().find("Error 503") != std::string::npos ||
              attrs.error().Message().find("Error 429") != std::string::npos)
      << attrs.error().Message();
  // Even at their full limits the first six waits, 100, 200, 400, 800, 800 and 800 ms, add up to
  // 3.1 s and fit into the 5 s allowed.
  ASSERT_GT(waits->size(), 5u);
  std::chrono::nanoseconds limit = retry.Initial, total{};
  for (auto w : *waits) {
    // Jitter picks a wait below the current limit, so the bounds can be checked but not the exact
    // values. The limit doubles after each wait until it reaches 800 ms.
    EXPECT_LT(w, limit);
    limit = std::min<std::chrono::nanoseconds>(limit * 2, retry.Max);
    total += w;
  }
  EXPECT_LE(total, retry.MaxElapsed);

  // The caller's deadline ends the waits before the options' limit does.
  waits->clear();
  *now = std::chrono::steady_clock::now();
  // The earlier waits had pushed the clock ahead, so it is first set back to the real time. The
  // deadline then lies 700 ms away on both clocks.
  auto [short_ctx, cancel] = context::WithDeadline(ctx_, *now + std::chrono::milliseconds(700));
  ASSERT_FALSE(client_->Attrs(short_ctx, std::string(kBucket), "anything"));
  total = {};
  for (auto w : *waits) total += w;
  EXPECT_LT(total, std::chrono::milliseconds(700));
  // At least one wait must have happened, which shows that the deadline cut the retries short and
  // did not prevent them.
  EXPECT_FALSE(waits->empty());
}

TEST_F(ClientTest, ResumableUploadsResumeAfterShortWritesAndDroppedConnections) {
  FakeFaults faults(R"({"short_writes":true,"drop_rate":0.25})");
  // Both sizes exceed the 512 KiB chunk and so use sessions. The writes are unconditional and
  // AlwaysRetryWrites is off, yet they must succeed, because a session can continue from what the
  // server already holds.
  client_ = MakeClient(512 * 1024, FastRetries());
  for (size_t size : {size_t{600 * 1024}, size_t{3 * 1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    const std::string object = Unique("resume"), data = Pattern(size);
    // Eight pieces of 64 KiB fill one chunk. The larger size makes six full chunks and a last one
    // of 7 bytes.
    auto put = PutString(object, data, {}, 64 * 1024);
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(put->Size, static_cast<int64_t>(size));
    auto back = Read(object);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == data);
  }
}

TEST_F(ClientTest, AConditionalUploadWhoseAnswerWasLostFindsItsOwnObject) {
  const std::string object = Unique("lost-answer");
  const WriterOptions absent{.Key = std::nullopt, .KMSKeyName = "", .Metadata = {}, .IfGenerationMatch = 0};
  // The order matters: the second round needs the object that the first one left behind.
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours);
    // The token comes over its own connection, so the upload's first request opens a fresh one,
    // which the transport does not resend by itself when it is dropped.
    client_ = std::make_unique<Client>(
        ClientOptions{.Endpoint = Shared().endpoint,
                      .Tokens = NewServiceAccountTokenSource(FakeAccount(), httpclient::NewClient({})),
                      .Signer = std::nullopt,
                      .HTTP = httpclient::NewClient({}),
                      .Retry = FastRetries()});
    FakeFaults faults(R"({"drop_next":1})");
    // The first attempt stores the object and its answer never comes; the second meets the
    // precondition's 412, which is a success when the object holds these bytes.
    auto put = PutString(object, ours ? "first" : "other", absent);
    if (ours) {
      ASSERT_TRUE(put) << put.error().Message();
      EXPECT_EQ(put->Size, 5);
    } else {
      ASSERT_FALSE(put);
      EXPECT_TRUE(errors::Is(put.error(), ErrPreconditionFailed)) << put.error().Message();
    }
  }
  // The fault guard ended with the loop body, so this read runs undisturbed. The second round must
  // not have replaced the contents.
  EXPECT_EQ(Read(object).value_or("?"), "first");
}

TEST_F(ClientTest, AReadBrokenOffResumesWhereItStopped) {
  client_ = MakeClient(256 * 1024, FastRetries());
  const std::string object = Unique("broken-read"), data = Pattern(300 * 1000);
  // The upload comes before any fault is set, so the cuts fall on the reads alone.
  ASSERT_TRUE(PutString(object, data));
  struct Case {
    int64_t offset, length;
  };
  // The last case ends inside the object, at byte 200007 of 300000, so a resumed request has to
  // keep the original end as well as move its start.
  for (const Case c : {Case{0, -1}, Case{1000, -1}, Case{7, 200000}}) {
    SCOPED_TRACE(c.offset);
    // Each body breaks halfway, the resumed ones too, until the last few bytes.
    FakeFaults faults(R"({"cut_next":3})");
    auto back = Read(object, c.offset, c.length);
    ASSERT_TRUE(back) << back.error().Message();
    // For offset 1000 and no length this gives 299000 bytes. Comparing exactly that many reveals
    // bytes repeated or skipped where two bodies join.
    const size_t want = c.length < 0 ? data.size() - c.offset : static_cast<size_t>(c.length);
    EXPECT_TRUE(*back == data.substr(c.offset, want));
  }
}

TEST_F(ClientTest, TheFakeTakesWhatOtherClientsSend) {
  const std::string upload = Shared().endpoint + "/upload/storage/v1/b/" + std::string(kBucket) + "/o";
  const std::string objects = Shared().endpoint + "/storage/v1/b/" + std::string(kBucket) + "/o";
  const std::string base = Unique("peer");

  // A streamed resumable upload: one request whose end is the end of the object.
  httpclient::Header json;
  json.Set("Content-Type", "application/json");
  // Opens the session with the object's name and type. The Location header of the answer is the
  // address that takes the data.
  auto session = Raw("POST", upload + "?uploadType=resumable", json,
                     fmt::format(R"({{"name":"{}","contentType":"text/csv"}})", base + "/streamed"), "Location");
  ASSERT_EQ(session.status, 200) << session.body;
  httpclient::Header open_range;
  // Neither the last byte nor the total is known when a stream starts, so both are asterisks.
  open_range.Set("Content-Range", "bytes 0-*/*");
  auto streamed = Raw("PUT", session.header, open_range, "a,b\n1,2\n");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  // The PUT sent no type, so this value must come from the request that opened the session.
  EXPECT_EQ(nlohmann::json::parse(streamed.body).value("contentType", ""), "text/csv");
  // Escaping turns the slashes of the name into %2F, which keeps the whole name in one path
  // segment.
  auto media =
      Raw("GET", objects + "/" + httpclient::QueryEscape(base + "/streamed") + "?alt=media", {}, "", "x-goog-hash");
  EXPECT_EQ(media.body, "a,b\n1,2\n");
  EXPECT_NE(media.header.find("crc32c="), std::string::npos);
  EXPECT_NE(media.header.find("md5="), std::string::npos);

  // A multipart upload honours its precondition.
  for (int round = 0; round < 2; ++round) {
    auto put = PutString(base + "/multipart", "m",
                         {.Key = std::nullopt, .KMSKeyName = "", .Metadata = {{"k", "v"}}, .IfGenerationMatch = 0});
    EXPECT_EQ(static_cast<bool>(put), round == 0);
    if (round == 1) {
      EXPECT_TRUE(errors::Is(put.error(), ErrPreconditionFailed)) << put.error().Message();
    }
  }

  // Listing filters of the JSON API.
  for (const char* name : {"l/a.csv", "l/b.txt", "l/d/", "l/d/x.csv", "l/e.csv"})
    ASSERT_TRUE(PutString(base + "/" + name, "x"));
  // Keeps the server's order, objects first and then prefixes, so the checks below also cover
  // sorting. The extra 3 removes the "/l/" after the base. A missing array counts as empty.
  auto names = [&](const std::string& query) {
    auto page = nlohmann::json::parse(
        Raw("GET", objects + "?prefix=" + httpclient::QueryEscape(base + "/l/") + "&" + query, {}).body);
    std::vector<std::string> out;
    for (const auto& item : page.value("items", nlohmann::json::array()))
      out.push_back(item["name"].get<std::string>().substr(base.size() + 3));
    for (const auto& prefix : page.value("prefixes", nlohmann::json::array()))
      out.push_back("prefix:" + prefix.get<std::string>().substr(base.size() + 3));
    return out;
  };
  // The double asterisk crosses slashes, which is why d/x.csv matches too.
  EXPECT_EQ(names("matchGlob=" + httpclient::QueryEscape("**/*.csv")),
            (std::vector<std::string>{"a.csv", "d/x.csv", "e.csv"}));
  // The end offset is exclusive, and "l/d/" sorts after "l/d", so the listing stops at b.txt.
  EXPECT_EQ(names("endOffset=" + httpclient::QueryEscape(base + "/l/d")), (std::vector<std::string>{"a.csv", "b.txt"}));
  // The object named "d/" ends in the delimiter. With this flag it appears both as an object and
  // as a prefix, and without it as a prefix only.
  EXPECT_EQ(names("delimiter=%2F&includeTrailingDelimiter=true"),
            (std::vector<std::string>{"a.csv", "b.txt", "d/", "e.csv", "prefix:d/"}));
  EXPECT_EQ(names("delimiter=%2F"), (std::vector<std::string>{"a.csv", "b.txt", "e.csv", "prefix:d/"}));

  // An emulator serves requests without a token; a token it did not issue is refused still.
  FakeFaults anonymous(R"({"anonymous":true})");
  auto http = httpclient::NewClient({});
  Client open(ClientOptions{.Endpoint = Shared().endpoint, .Tokens = NoAuth(), .Signer = std::nullopt, .HTTP = http});
  auto read = open.Attrs(ctx_, std::string(kBucket), base + "/streamed");
  ASSERT_TRUE(read) << read.error().Message();
  httpclient::Header forged;
  forged.Set("Authorization", "Bearer ya29.forged");
  EXPECT_EQ(Raw("GET", objects + "/" + httpclient::QueryEscape(base + "/streamed"), forged).status, 401);
}

TEST(PublicNodeClient, UploadsReadsListsComposesAndDeletesAgainstTheFake) {
  // The public client talks to an emulator without credentials, so the fake serves it anonymously.
  FakeFaults anonymous(R"({"anonymous":true})");
  const std::string root = VEXMOR_SOURCE_ROOT;
  testing::Subprocess node(testing::SubprocessOptions{
      .args = {"/usr/bin/node", root + "test/gcsfake/fidelity_check.mjs", Shared().endpoint,
               fmt::format("node-{}", ::getpid())},
      .env = testing::MinimalEnv({{"NODE_PATH", root + "test/servers/node_modules"}}),
  });
  const auto status = node.Wait(std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << node.Stdout() << node.Stderr();
  // The output is searched as well as the exit status, so a reported failure counts even if the
  // script ends with 0.
  EXPECT_EQ(node.Stdout().find("FAIL"), std::string::npos) << node.Stdout();
}

// Sets environment variables for one test and restores them.
class ScopedEnv {
 public:
  // A null value removes the variable for the duration. The environment belongs to the whole
  // process, so other code running meanwhile sees the change.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied before the change, because the pointer from getenv may become
      // invalid once the variable is set.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Objects in one scope are destroyed in reverse order, so a later one puts back what an earlier
  // one had set before that one restores the original.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable was not set, which differs from being set to an empty
  // string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ClientTest, OnAGoogleHostTheMetadataServerAuthorizesAndSignBlobSigns) {
  // The metadata variable takes a host and port without a scheme, so the prefix is cut off the
  // endpoint.
  const std::string host = Shared().endpoint.substr(std::string("http://").size());
  ScopedEnv env({{"GCE_METADATA_HOST", host.c_str()},
                 {"GOOGLE_APPLICATION_CREDENTIALS", nullptr},
                 {"STORAGE_EMULATOR_HOST", nullptr}});
  auto options = OptionsFromCredentials("", "");
  ASSERT_TRUE(options) << options.error().Message();
  ASSERT_TRUE(options->Signer);
  EXPECT_EQ(options->Signer->ClientEmail, FakeAccount().ClientEmail);
  // The signer knows the account's address but holds no key, so the URL further down has to be
  // signed through the IAM endpoint.
  EXPECT_TRUE(options->Signer->PrivateKeyPEM.empty());
  // The service's hosts are the fake's here; everything else is what a Google host gives.
  options->Endpoint = Shared().endpoint;
  options->IAMEndpoint = Shared().endpoint;
  options->UploadChunkSize = 256 * 1024;
  client_ = std::make_unique<Client>(*std::move(options));

  const std::string object = Unique("on-gce");
  auto put = PutString(object, "from the host");
  ASSERT_TRUE(put) << put.error().Message();
  // One reading of the clock serves as signing time and as base for the expiry, so the two are
  // exactly five minutes apart.
  const Time now = std::chrono::system_clock::now();
  auto url = client_->SignedURL(ctx_, std::string(kBucket), object,
                                SignedURLOptions{.Expires = now + std::chrono::minutes(5)}, now);
  ASSERT_TRUE(url) << url.error().Message();
  auto fetched = Raw("GET", *url, {});
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, "from the host");

  // Without a metadata server and without credentials the options fail as before.
  ScopedEnv nowhere({{"GCE_METADATA_HOST", "127.0.0.1:1"}});
  // The two other variables are still unset by the outer guard, so the unreachable metadata host
  // is the one source these options could try.
  auto none = OptionsFromCredentials("", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrInvalidCredentials));
}

}  // namespace
}  // namespace vexmor::gcs
