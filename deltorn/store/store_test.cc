/*
 * Runs the log stores through the Store interface: one shared routine checks writing, reading,
 * listing, key resolution and racing writers on local, Azure, GCS and S3 storage, and smaller
 * tests cover the choice by scheme, path handling and long lines. Each storage test builds a log
 * directory URL, opens it with New and hands the store to the routine. The steps of that routine
 * build on the objects of earlier steps, so the directory must start empty. The Azure and S3 tests
 * find their servers through environment variables, while the GCS test uses an in-process
 * configuration of a fake.
 */
#include "deltorn/store/store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/blob/mux.h"
#include "deltorn/errno/errno.h"
#include "deltorn/logtest/servers.h"
#include "pkg/block/azure/client.h"
#include "pkg/block/azure/client_cache.h"
#include "pkg/block/params/azure.h"
#include "platform/context/context.h"
#include "platform/httpclient/client.h"
#include "test/gcsfake/fake_gcs.h"
#include "test/peer/peer.h"

namespace deltorn::store {
namespace {

using logtest::Env;
using logtest::kNoS3;

namespace errors = vexmor::errors;

// The strings carry no line feed of their own, since Write adds one after each.
iter::IterPtr<std::string> Lines(std::vector<std::string> lines) { return iter::NewSliceIter(std::move(lines)); }

// Padding to 20 digits makes key order equal version order: unpadded, "10.json" would sort before
// "9.json".
std::string Commit(int v) { return fmt::format("{:020d}.json", v); }

// A failure comes back as a single "error: ..." entry, so the caller's comparison fails and prints
// the message. Lines read before a failure midway are dropped.
std::vector<std::string> ReadLines(Store& s, const std::string& name) {
  auto it = s.Read(name);
  if (!it) return {"error: " + it.error().Message()};
  auto lines = iter::ToSlice(*std::move(it));
  return lines ? *lines : std::vector<std::string>{"error: " + lines.error().Message()};
}

// Drains the iterator into keys in the order the store gives them. A failure midway becomes the
// last entry, after the keys already listed.
std::vector<std::string> ListFrom(Store& s, const std::string& name) {
  auto it = s.ListFrom(name);
  if (!it) return {"error: " + it.error().Message()};
  std::vector<std::string> out;
  for (;;) {
    auto next = (*it)->Next();
    if (!next) {
      // Next reports the normal end as an error too, so only other errors are recorded.
      if (!iter::IsEOF(next.error())) out.push_back("error: " + next.error().Message());
      return out;
    }
    out.push_back(next->Path());
  }
}

// The process id keeps concurrent runs apart, and leftovers under the same name are removed. The
// directory is not created here; opening a local store does that.
std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  return dir.string();
}

// What every store does, whatever its storage. `url` is the log directory's URL.
void Conformance(Store& s, const std::string& url, int listing_objects) {
  EXPECT_EQ(s.Root(), "");
  EXPECT_FALSE(s.IsPartialWriteVisible(Commit(0)));

  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the write succeeded.
  ASSERT_FALSE(s.Write(Commit(1), Lines({"a", "b"}), false));
  EXPECT_EQ(ReadLines(s, Commit(1)), (std::vector<std::string>{"a", "b"}));
  // No lines at all still make an object: it exists, and reads back as no lines rather than as one
  // empty line.
  ASSERT_FALSE(s.Write("empty", Lines({}), false));
  EXPECT_TRUE(ReadLines(s, "empty").empty());
  EXPECT_TRUE(*s.Exists("empty"));

  Error again = s.Write(Commit(1), Lines({"c"}), false);
  EXPECT_TRUE(errors::Is(again, err::ErrFileAlreadyExists)) << errors::Text(again);
  // The text must be the same whether the refusal came from the existence check or from the
  // storage's own condition, as both wrap the key.
  EXPECT_EQ(again.Message(), Commit(1) + ": file already exists");
  EXPECT_EQ(ReadLines(s, Commit(1)), (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(s.Write(Commit(1), Lines({"c"}), true));
  EXPECT_EQ(ReadLines(s, Commit(1)), std::vector<std::string>{"c"});

  // Names as URLs of the log directory resolve to the same key.
  EXPECT_EQ(ReadLines(s, url + Commit(1)), std::vector<std::string>{"c"});
  EXPECT_EQ(*s.ResolvePathOnPhysicalStore("_last_checkpoint"), "_last_checkpoint");
  // The directory itself, by its URL, exists as soon as the store does; creating it is a no-op.
  EXPECT_TRUE(*s.Exists(url));
  EXPECT_FALSE(s.Create(url));

  auto missing = s.Read(Commit(99));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), err::ErrFileNotFound)) << missing.error().Message();
  // Overwriting is allowed here, so an existing object cannot be the reason for a refusal: the key
  // itself must be. Even "./x", which stays inside the directory, is refused.
  for (const char* unsafe : {"../x.json", "a/../../x", "./x"}) {
    EXPECT_TRUE(s.Write(unsafe, Lines({"x"}), true)) << unsafe;
    EXPECT_FALSE(s.Read(unsafe)) << unsafe;
  }

  // Version 1 already exists from the steps above, hence the overwrite.
  for (int v = 0; v < 10; ++v) ASSERT_FALSE(s.Write(Commit(v), Lines({"{}"}), true));
  ASSERT_FALSE(s.Write("_last_checkpoint", Lines({R"({"version":5})"}), true));
  std::vector<std::string> want;
  for (int v = 5; v < 10; ++v) want.push_back(Commit(v));
  want.push_back("_last_checkpoint");
  want.push_back("empty");
  // The start key names no object. It sorts after commit 4 and, as "c" comes before "j", just
  // before "00000000000000000005.json". Digits sort before "_" and "_" before "e", which gives the
  // order of the last two names.
  EXPECT_EQ(ListFrom(s, fmt::format("{:020d}.checkpoint", 5)), want);

  // A listing of more than one page loses and repeats nothing.
  for (int i = 0; i < listing_objects; ++i) ASSERT_FALSE(s.Write(fmt::format("z/{:05d}", i), Lines({}), true));
  // The store lists the directory from its beginning and drops keys below "z/". With 510 objects
  // the 12 written earlier make 522, more than one page of 500.
  auto all = ListFrom(s, "z/");
  ASSERT_EQ(all.size(), static_cast<size_t>(listing_objects));
  for (int i = 0; i < listing_objects; ++i) EXPECT_EQ(all[i], fmt::format("z/{:05d}", i));

  // Writers of one version through one store: exactly one wins.
  std::atomic<int> wins = 0, refused = 0;
  {
    // The threads join when this block ends, so both counters are final when they are checked.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 6; ++w) {
      writers.emplace_back([&, w] {
        // Version 10 is still free, as the loop above stopped at 9.
        Error e = s.Write(Commit(10), Lines({fmt::format("writer {}", w)}), false);
        if (!e) ++wins;
        if (errors::Is(e, err::ErrFileAlreadyExists)) ++refused;
      });
    }
  }
  EXPECT_EQ(wins, 1);
  // A loser that failed for another reason would be counted in neither total, so 5 also proves the
  // kind of error.
  EXPECT_EQ(refused, 5);
}

// The first URL parses but no store takes its scheme. The second has a supported scheme but an
// invalid percent escape, so it fails in parsing, before the scheme is looked at.
TEST(NewTest, RefusesOtherSchemesAndBadURLs) {
  auto hdfs = New("hdfs://x/_delta_log/", nullptr);
  ASSERT_FALSE(hdfs);
  EXPECT_TRUE(errors::Is(hdfs.error(), err::ErrIllegalArgument));
  EXPECT_EQ(hdfs.error().Message(), "unsupported schema hdfs://x/_delta_log/ to create log store: illegal argument");
  auto bad = New("s3://b/%zz/", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("error in parsing s3://b/%zz/ for Store: ")) << bad.error().Message();
}

TEST(RelativePathTest, Cases) {
  struct Case {
    const char* scheme;
    const char* base;
    const char* name;
    // The expected key, or "error: " followed by the expected message.
    std::string want;
  } cases[] = {
      {"s3", "bucket/t/_delta_log/", "s3://bucket/t/_delta_log/00000000000000000003.json", "00000000000000000003.json"},
      {"s3", "bucket/t/_delta_log/", "s3://other/t/_delta_log/x.json",
       "error: the path other/t/_delta_log/x.json is not in the base path bucket/t/_delta_log/"},
      {"file", "/data/t/_delta_log/", "/data/t/_delta_log/_last_checkpoint", "_last_checkpoint"},
      {"file", "/data/t/_delta_log/", "file:///data/t/_delta_log/sub/x", "sub/x"},
      {"file", "/data/t/_delta_log/", "_last_checkpoint", "_last_checkpoint"},
      {"s3", "bucket/t/_delta_log/", "/abs",
       "error: fail to resolve the relative path for /abs: Rel: can't make /abs relative to bucket/t/_delta_log/"},
  };
  for (const auto& c : cases) {
    auto got = relativePath(c.scheme, c.base, c.name);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.name;
  }
  // These four inputs take the four endings the function tells apart; the last also has no leading
  // slash to drop.
  EXPECT_EQ(handleLogDirPath("/main/tables/t1/_delta_log/"), "main/tables/t1/_delta_log/");
  EXPECT_EQ(handleLogDirPath("/main/tables/t1"), "main/tables/t1/_delta_log/");
  EXPECT_EQ(handleLogDirPath("/main/tables/t1/"), "main/tables/t1/_delta_log/");
  EXPECT_EQ(handleLogDirPath("main/_delta_log"), "main/_delta_log/");
}

TEST(LocalStoreTest, Conformance) {
  const std::string dir = TempDir("local-store");
  const std::string url = "file://" + dir + "/t/_delta_log/";
  auto s = New(url, nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  // 1200 objects and the 12 earlier ones fill two pages of 500 and part of a third.
  Conformance(**s, url, 1200);
  std::filesystem::remove_all(dir);
}

// Each writer has its own store and so its own mutex, and several may find the file missing. Only
// the file system's refusal to replace a file can then leave one winner.
TEST(LocalStoreTest, WritersThroughSeparateStoresHaveOneWinner) {
  const std::string dir = TempDir("local-race");
  const std::string url = "file://" + dir + "/_delta_log/";
  for (int version = 0; version < 10; ++version) {
    std::atomic<int> wins = 0;
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        auto own = New(url, nullptr);  // nothing shared but the directory
        if (own && !(*own)->Write(Commit(version), Lines({fmt::format("writer {}", w)}), false)) ++wins;
      });
    }
    // Destroying the threads joins them, so the count is read after the last write.
    writers.clear();
    EXPECT_EQ(wins, 1) << version;
  }
  std::filesystem::remove_all(dir);
}

TEST(LocalStoreTest, LongLinesAndCarriageReturns) {
  const std::string dir = TempDir("local-lines");
  auto s = New("file://" + dir + "/_delta_log", nullptr);
  ASSERT_TRUE(s);
  // "a\r" is stored as "a\r\n", and the reader takes the carriage return as part of the line
  // ending.
  ASSERT_FALSE((*s)->Write("crlf", Lines({"a\r", "b"}), true));
  EXPECT_EQ(ReadLines(**s, "crlf"), (std::vector<std::string>{"a", "b"}));
  // A metaData line of a wide table runs to megabytes: read whole, far past a read buffer.
  const std::vector<std::string> long_lines = {std::string(65537, 'x'), std::string(3 << 20, 'y'), "z"};
  // The first line is one byte past 64 KiB and the second is 3 MiB; the short "z" shows that
  // reading goes on at the right place after them.
  ASSERT_FALSE((*s)->Write("long", Lines(long_lines), true));
  EXPECT_EQ(ReadLines(**s, "long"), long_lines);
  std::filesystem::remove_all(dir);
}

// Sets environment variables until the end of the scope, then unsets them; an earlier value is not
// put back. Only the name pointers are kept, so names must outlive the object, as string literals
// do.
class ScopedEnv {
 public:
  ScopedEnv& Set(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
    names_.push_back(name);
    return *this;
  }
  ~ScopedEnv() {
    for (const char* n : names_) unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

TEST(AzureStoreTest, Conformance) {
  if (Env("VEXMOR_TEST_AZURE_ENDPOINT").empty()) {
    VEXMOR_SKIP_WITHOUT_PEER()
        << "VEXMOR_TEST_AZURE_ENDPOINT is not set; run scripts/test, which starts azurite and exports "
           "VEXMOR_TEST_AZURE_ENDPOINT, VEXMOR_TEST_AZURE_ACCOUNT, VEXMOR_TEST_AZURE_KEY and VEXMOR_TEST_AZURE_CA";
  }
  // https://127.0.0.1:PORT/account: the emulator's form of the service URL.
  const std::string endpoint = Env("VEXMOR_TEST_AZURE_ENDPOINT");
  const std::string host = endpoint.substr(endpoint.find("://") + 3, endpoint.rfind('/') - endpoint.find("://") - 3);
  // Declared before the store, so the variables stay set until the store is gone.
  ScopedEnv env;
  env.Set("AZURE_STORAGE_ACCOUNT", Env("VEXMOR_TEST_AZURE_ACCOUNT"))
      .Set("AZURE_STORAGE_KEY", Env("VEXMOR_TEST_AZURE_KEY"))
      .Set("AZURE_STORAGE_IS_LOCAL_EMULATOR", "true")
      .Set("AZURE_STORAGE_DOMAIN", host)
      .Set("AZURE_STORAGE_PROTOCOL", "https")
      .Set("SSL_CERT_FILE", Env("VEXMOR_TEST_AZURE_CA"));
  const std::string container = fmt::format("deltalog{}", ::getpid());
  vexmor::block::params::Azure settings;
  settings.StorageAccount = Env("VEXMOR_TEST_AZURE_ACCOUNT");
  settings.StorageAccessKey = Env("VEXMOR_TEST_AZURE_KEY");
  settings.TestEndpointURL = endpoint;
  vexmor::httpclient::ClientOptions http;
  http.ca_file = Env("VEXMOR_TEST_AZURE_CA");
  auto service = vexmor::block::azure::BuildAzureServiceClient(settings, {.http = vexmor::httpclient::NewClient(http)});
  ASSERT_TRUE(service) << service.error().Message();
  // The container is made with a separate client before the store opens. One left by an earlier
  // run with the same process id is accepted.
  Error created = (*service)->NewContainerClient(container)->Create(vexmor::context::Background());
  ASSERT_TRUE(!created || vexmor::block::azure::HasErrorCode(created, "ContainerAlreadyExists")) << created.Message();

  const std::string url = fmt::format("azblob://{}/t/_delta_log/", container);
  auto s = New(url, nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  Conformance(**s, url, 510);
}

TEST(GCSStoreTest, Conformance) {
  const auto& fake = vexmor::test::gcsfake::Shared(100);  // small pages: listings span several
  // The stream on the next line is a temporary, so the file is closed and complete before New is
  // called.
  const std::string key_file = TempDir("gcs-key") + ".json";
  { std::ofstream(key_file) << fake.credentials_json; }
  ScopedEnv env;
  env.Set("STORAGE_EMULATOR_HOST", fake.endpoint).Set("GOOGLE_APPLICATION_CREDENTIALS", key_file);
  const std::string url = fmt::format("gs://deltalog-{}/t/_delta_log/", ::getpid());
  auto s = New(url, nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  Conformance(**s, url, 510);
  std::filesystem::remove(key_file);
}

TEST(S3StoreTest, Conformance) {
  if (!logtest::HaveS3()) VEXMOR_SKIP_WITHOUT_PEER() << kNoS3;
  setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  setenv("AWS_ENDPOINT_URL", Env("VEXMOR_TEST_S3_ENDPOINT").c_str(), 1);
  setenv("AWS_S3_FORCE_PATH_STYLE", "true", 1);
  // The process id and clock reading give each run a fresh prefix in the shared bucket; the first
  // write of version 1 would otherwise be refused.
  const std::string url = fmt::format("s3://{}/store-test-{}-{}/_delta_log/", Env("VEXMOR_TEST_S3_BUCKET"), ::getpid(),
                                      std::chrono::steady_clock::now().time_since_epoch().count());
  auto s = New(url, nullptr);
  // The endpoint settings are needed only while the store opens. Unsetting them before the
  // assertion keeps a failure from leaving them to later tests.
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_S3_FORCE_PATH_STYLE");
  ASSERT_TRUE(s) << s.error().Message();
  Conformance(**s, url, 510);
}

}  // namespace
}  // namespace deltorn::store
