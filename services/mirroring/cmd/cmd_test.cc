// Runs the real vexmor-replication binary with a temporary home, working directory and
// environment, and checks how it finds, reads and reports its configuration.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/text/text.h"
#include "test/httptest/client.h"
#include "test/peer/peer.h"
#include "test/service/service.h"
#include "test/support/subprocess.h"

namespace vexmor::mirroring::cmd {
namespace {

namespace fs = std::filesystem;
using testing::MinimalEnv;
using testing::Subprocess;
using testing::SubprocessOptions;

constexpr const char* kStarted = "Starting mirroring service with configuration";
// Logged once every component is built and the loops have begun.
constexpr const char* kRunning = "Starting commit sensor";

// Every caller in text lines is a short function name and a file from the repository root, also
// in lines written before the configured format is set.
void ExpectTrimmedCallers(const std::string& out) {
  for (std::string_view key : {" func=", " file="}) {
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
      std::string_view value = std::string_view(out).substr(at + key.size());
      if (value.starts_with('"')) value = value.substr(1, value.find('"', 1) - 1);
      value = value.substr(0, value.find_first_of(" \n"));
      EXPECT_FALSE(value.starts_with('/')) << value;
      EXPECT_EQ(value.find('('), std::string_view::npos) << value;
    }
  }
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("cmd_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".replication");
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // Starts the binary with in-memory stores and an organisation unless the test says otherwise;
  // `wrapper` is a program that runs it (its arguments first, the binary's after).
  std::unique_ptr<Subprocess> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                    bool bare_env = false, std::vector<std::string> wrapper = {}) {
    if (!bare_env) {
      env.try_emplace("REPLICATION_MIRRORS_DATABASE_TYPE", "mem");
      env.try_emplace("REPLICATION_REFSTORE_DATABASE_TYPE", "mem");
      env.try_emplace("REPLICATION_ORGANIZATION_ID", "org");
      env.try_emplace("REPLICATION_BLOCKSTORE_TYPE", "mem");
      env.try_emplace("REPLICATION_AUTH_ENCRYPT_SECRET_KEY", "cmd-test-secret");
      // A free port of the system's choosing, so that tests never meet over a fixed one.
      env.try_emplace("REPLICATION_LISTEN_ADDRESS", "127.0.0.1:0");
    }
    env["HOME"] = (root_ / "home").string();
    args.insert(args.begin(), VEXMOR_REPLICATION_BINARY);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    return std::make_unique<Subprocess>(SubprocessOptions{args, MinimalEnv(env), (root_ / "work").string()});
  }

  // Starts the service, waits until its loops run, stops it with SIGTERM and returns the output.
  std::string RunUntilStarted(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto p = Start(std::move(args), std::move(env));
    EXPECT_TRUE(p->WaitForOutput(kRunning)) << p->Stdout() << p->Stderr();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    return p->Stdout() + p->Stderr();
  }

  // Runs a start-up that must fail and returns its output.
  std::string RunFailing(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                         bool bare_env = false) {
    auto p = Start(std::move(args), std::move(env), bare_env);
    EXPECT_EQ(p->Wait(), 1) << p->Stdout() << p->Stderr();
    return p->Stdout() + p->Stderr();
  }

  fs::path root_;
};

TEST_F(CommandTest, SearchOrderNamedFileAndEnvironment) {
  Write(root_ / "home/.replication/config.yaml", "region: from-home\n");
  EXPECT_NE(RunUntilStarted({"run"}).find("region=from-home"), std::string::npos);

  // The working directory comes first; any listed name is read as YAML.
  Write(root_ / "work/config.json", "region: from-workdir\n");
  EXPECT_NE(RunUntilStarted({"run"}).find("region=from-workdir"), std::string::npos);

  Write(root_ / "named.yaml", "region: from-named\n");
  std::string named = (root_ / "named.yaml").string();
  EXPECT_NE(RunUntilStarted({"--config", named, "run"}).find("region=from-named"), std::string::npos);
  EXPECT_NE(RunUntilStarted({"run", "-c", named}).find("region=from-named"), std::string::npos);

  // The environment beats the file; an empty variable counts as unset.
  EXPECT_NE(RunUntilStarted({"-c", named, "run"}, {{"REPLICATION_REGION", "from-env"}}).find("region=from-env"),
            std::string::npos);
  EXPECT_NE(RunUntilStarted({"-c", named, "run"}, {{"REPLICATION_REGION", ""}}).find("region=from-named"),
            std::string::npos);
}

TEST_F(CommandTest, NoFileAnywhereUsesDefaults) {
  // Ends before anything listens, so the default address is logged but never taken.
  std::string out = RunFailing({"run", "--create-as-created-for-testing"},
                               {{"REPLICATION_LISTEN_ADDRESS", ""}, {"REPLICATION_ORGANIZATION_ID", ""}});
  EXPECT_NE(out.find("listen_address=\"0.0.0.0:8008\""), std::string::npos) << out;
  EXPECT_NE(out.find("validator_run_interval=60000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("validator_run_interval_str=1m0s"), std::string::npos) << out;
}

TEST_F(CommandTest, StartupLineMasksCredentials) {
  Write(root_ / "work/config.yaml",
        "vexmor_access_key_id: AKIAIOSFODNN7EXAMPLE\nvexmor_secret_access_key: verysecretvalue\n");
  std::string out = RunUntilStarted({"run"}, {{"REPLICATION_AUTH_API_TOKEN", "tokentext"}});
  EXPECT_EQ(out.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << out;
  EXPECT_EQ(out.find("verysecretvalue"), std::string::npos) << out;
  EXPECT_EQ(out.find("tokentext"), std::string::npos) << out;
  // The digest prefix of "AKIAIOSFODNN7EXAMPLE", computed with sha256sum.
  EXPECT_NE(out.find("vexmor_access_key_id=\"sha256:1a5d44a2\""), std::string::npos) << out;
  EXPECT_EQ(out.find("cmd-test-secret"), std::string::npos) << out;
  EXPECT_NE(out.find("auth_encrypt_secret_key=\"sha256:"), std::string::npos) << out;
}

TEST_F(CommandTest, LoadFailures) {
  struct Case {
    const char* file;  // contents of work/config.yaml
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {"listen_addres: x\n", {}, "Load config"},
      {"validator: {run_interval: soon}\n", {}, "Load config"},
      {"list_mirrors_page_size: many\n", {}, "Load config"},
      {"", {{"REPLICATION_DST_ENDPOINTS", "us=one,eu"}}, "invalid key-value pair: eu"},
      {"region: [\n", {}, "Failed to find a config file"},
  };
  for (const auto& c : cases) {
    Write(root_ / "work/config.yaml", c.file);
    std::string out = RunFailing({"run"}, c.env);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.file << "\n" << out;
  }
  // A key unknown to the configuration, given only in the environment, is ignored.
  Write(root_ / "work/config.yaml", "");
  RunUntilStarted({"run"}, {{"REPLICATION_LISTEN_ADDRES", "x"}});
}

// The limit on the child's memory, through prlimit(1). A wrong value must be refused before it
// sizes anything, so a start-up that tried to honour one would hit the limit and die by a
// signal instead of exiting with status 1 and its message. The sanitizer build maps terabytes of
// shadow memory at start, which neither an address-space nor a data-segment limit admits, so
// there the children run unlimited; the optimised build enforces the limit.
std::vector<std::string> MemoryLimited() {
#if defined(__SANITIZE_ADDRESS__)
  return {};
#else
  return {"/usr/bin/prlimit", "--as=2147483648", "--"};
#endif
}

TEST_F(CommandTest, BadConfigurationIsRefusedAtStart) {
  struct Case {
    std::string file;  // contents of work/config.yaml; "<dir>" names a directory as the file
    int code;
    std::string want;            // in the output
    std::string secret;          // never in the output
    bool no_secret_key = false;  // the sealing key left unset
  };
  const std::vector<Case> cases = {
      {"listen_address: 127.0.0.1:99999\n", 1, "listen_address: port \"99999\" is not a number in 0..65535", ""},
      {"listen_address: 127.0.0.1\n", 1, "listen_address: \"127.0.0.1\" is not host:port", ""},
      {"regional_endpoint: http://[::1\n", 1, "regional_endpoint: \"http://[::1\"", ""},
      {"regional_endpoint: \"http://a b/\"\n", 1, "regional_endpoint: \"http://a b/\" holds white space", ""},
      {"regional_endpoint: http://host:70000\n", 1, "has a port outside 1..65535", ""},
      // Shown as every URL in a log line is, redacted and escaped.
      {"regional_endpoint: not a url\n", 1, "regional_endpoint: \"not%20a%20url\" holds white space", ""},
      {"dst_endpoints: {us: 'http://user:hunter2@host:0'}\n", 1, "dst_endpoints.us: ", "hunter2"},
      {"region: eu\norganization_name: \"unclosed\n", 1, "quoted value not closed", ""},
      {"region: eu\nRegion: us\n", 1, "key \"Region\" already given", ""},
      {"<dir>", 1, "is a directory", ""},
      {"logging: {level: loud}\n", 1, "logging.level: unknown level \"loud\"", ""},
      {"logging: {format: xml}\n", 1, "logging.format: unknown format \"xml\"", ""},
      {"validator: {run_interval: 0s}\n", 1, "validator.run_interval: 0s must be positive", ""},
      {"mirrors_manager: {process_mirrors_interval_duration: -5s}\n", 1,
       "mirrors_manager.process_mirrors_interval_duration: -5s must be positive", ""},
      {"commit_sensor: {process_branches_duration: 0s}\n", 1, "commit_sensor.process_branches_duration", ""},
      {"validator: {num_workers: 99999999999}\n", 1, "validator.num_workers: 99999999999 is outside 1..1024", ""},
      {"commit_sensor: {branches_scanner_concurrency_limit: 5000, list_branch_page_size: 100000000000}\n", 1,
       "commit_sensor.branches_scanner_concurrency_limit: 5000 is outside 1..1024; "
       "commit_sensor.list_branch_page_size: 100000000000 is outside 1..10000",
       ""},
      {"validator: {object_presence_cache: {size: 99999999999}}\n", 1,
       "validator.object_presence_cache.size: 99999999999 is outside 1..20000000", ""},
      {"committed: {sstable: {memory: {cache_size_bytes: 9999999999999}}}\n", 1,
       "committed.sstable.memory.cache_size_bytes", ""},
      {"http_server: {trusted_proxies: [10.0.0.0/8, 10.0.0.0/33]}\n", 1, "http_server.trusted_proxies", ""},
      {"http_server: {threads: 100000}\n", 1, "http_server.threads: 100000 is outside 0..1024", ""},
      {"http_server: {max_connections_per_address: -1}\n", 1,
       "http_server.max_connections_per_address: -1 is outside 0..1000000", ""},
      // Settings that would switch a safeguard off without a word.
      {"auth: {api: {endpoint: 'http://127.0.0.1:1/api/v1', timeout: 0s}}\n", 1,
       "auth.api.timeout: 0s must be positive", ""},
      {"auth: {api: {timeout: -1s}}\n", 1, "auth.api.timeout: -1s must be positive", ""},
      {"auth: {encrypt: {secret_key: ''}}\n", 1, "auth.encrypt.secret_key: must be set", "", true},
      {"mirrors_database: {type: redis, redis: {endpoint: '127.0.0.1:99999', pool_size: 99999999999}}\n", 1,
       "mirrors_database.redis.endpoint: port \"99999\" of \"127.0.0.1:99999\" is not a number in 1..65535; "
       "mirrors_database.redis.pool_size: 99999999999 is outside 0..1000",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string config = (root_ / "work/config.yaml").string();
    if (c.file == "<dir>") {
      config = (root_ / "work/dir.yaml").string();
      fs::create_directories(config);
    } else {
      Write(config, c.file);
    }
    // The address comes from the file here; every case ends before anything would listen.
    std::map<std::string, std::string> env = {{"REPLICATION_LISTEN_ADDRESS", ""}};
    if (c.no_secret_key) env["REPLICATION_AUTH_ENCRYPT_SECRET_KEY"] = "";  // set but empty counts as unset
    auto p = Start({"-c", config, "run"}, env, false, MemoryLimited());
    EXPECT_EQ(p->Wait(), c.code) << p->Stdout() << p->Stderr();
    // The log line quotes the error text, escaping its quotes.
    std::string out = p->Stdout() + p->Stderr();
    ExpectTrimmedCallers(out);
    for (size_t at = out.find("\\\""); at != std::string::npos; at = out.find("\\\"", at)) out.erase(at, 1);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting mirroring service"), std::string::npos) << out;
    if (!c.secret.empty()) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    }
  }
  // A narrowed, or empty, list of trusted proxies is a valid setting.
  Write(root_ / "work/config.yaml", "http_server: {trusted_proxies: [10.1.2.0/24]}\n");
  RunUntilStarted({"run"});
  Write(root_ / "work/config.yaml", "http_server: {trusted_proxies: []}\n");
  RunUntilStarted({"run"});
}

TEST_F(CommandTest, JSONStartLineWritesTheEndpointsAsAnObject) {
  Write(root_ / "work/config.yaml",
        "logging: {format: json}\n"
        "dst_endpoints: {eu: 'http://dst-user:dst-pass@127.0.0.1:1/api/v1', us: 'http://127.0.0.1:2/api/v1'}\n");
  const std::string out = RunUntilStarted({"run"});
  bool seen = false;
  for (size_t begin = 0; begin < out.size();) {
    const size_t end = std::min(out.find('\n', begin), out.size());
    const auto line = nlohmann::json::parse(out.substr(begin, end - begin), nullptr, /*allow_exceptions=*/false);
    begin = end + 1;
    if (!line.is_object() || line.value("msg", "") != kStarted) continue;
    seen = true;
    const auto& endpoints = line["dst_endpoints"];
    ASSERT_TRUE(endpoints.is_object()) << line.dump();
    EXPECT_EQ(endpoints.size(), 2u) << line.dump();
    EXPECT_EQ(endpoints.value("us", ""), "http://127.0.0.1:2/api/v1");
    EXPECT_TRUE(endpoints.value("eu", "").starts_with("http://dst-user:")) << line.dump();
  }
  EXPECT_TRUE(seen) << out;
  EXPECT_EQ(out.find("dst-pass"), std::string::npos) << out;
}

TEST_F(CommandTest, StartupStopsAtTheFirstMissingSetting) {
  // Nothing configured but the sealing key: the stores have no type.
  std::string out = RunFailing({"run"}, {{"REPLICATION_AUTH_ENCRYPT_SECRET_KEY", "k"}}, /*bare_env=*/true);
  EXPECT_NE(out.find(kStarted), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to open repoman KV Store"), std::string::npos) << out;
  EXPECT_NE(out.find("config_key=mirrors_database.type"), std::string::npos) << out;
  EXPECT_NE(out.find("unknown driver"), std::string::npos) << out;
  EXPECT_EQ(out.find("to to"), std::string::npos) << out;

  // A driver that cannot reach its server names its own section.
  out = RunFailing({"run"}, {{"REPLICATION_REFSTORE_DATABASE_TYPE", "redis"},
                             {"REPLICATION_REFSTORE_DATABASE_REDIS_ENDPOINT", "127.0.0.1:1"}});
  EXPECT_NE(out.find("Failed to open replicator KV Store"), std::string::npos) << out;
  EXPECT_NE(out.find("config_key=refstore_database.redis"), std::string::npos) << out;

  out = RunFailing({"run"}, {{"REPLICATION_ORGANIZATION_ID", ""}});
  EXPECT_NE(out.find("organization_id not set in configuration"), std::string::npos) << out;
}

TEST_F(CommandTest, SecondStartFindsTheRegistryRecord) {
  const std::map<std::string, std::string> env = {
      {"REPLICATION_MIRRORS_DATABASE_TYPE", "local"},
      {"REPLICATION_MIRRORS_DATABASE_LOCAL_PATH", (root_ / "mirrors").string()},
      {"REPLICATION_REFSTORE_DATABASE_TYPE", "local"},
      {"REPLICATION_REFSTORE_DATABASE_LOCAL_PATH", (root_ / "refstore").string()},
      {"REPLICATION_COMMITTED_LOCAL_CACHE_DIR", (root_ / "cache").string()},
  };
  std::string out = RunUntilStarted({"run"}, env);
  EXPECT_NE(out.find("Created Replication DB"), std::string::npos) << out;
  EXPECT_NE(out.find("Shutting down..."), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(root_ / "cache" / "metarange"));
  EXPECT_TRUE(fs::is_directory(root_ / "cache" / "range"));

  out = RunUntilStarted({"run"}, env);
  EXPECT_NE(out.find("Replication DB already exists"), std::string::npos) << out;
}

TEST_F(CommandTest, BothStoresOnPostgreSQL) {
  const char* url = std::getenv("VEXMOR_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') {
    VEXMOR_SKIP_WITHOUT_PEER()
        << "VEXMOR_TEST_POSTGRES_URL is not set; run scripts/test, which starts PostgreSQL and sets it";
  }
  const std::string base = std::string(url) + (std::string_view(url).find('?') == std::string_view::npos ? "?" : "&");
  const std::map<std::string, std::string> env = {
      {"REPLICATION_MIRRORS_DATABASE_TYPE", "postgres"},
      {"REPLICATION_MIRRORS_DATABASE_POSTGRES_CONNECTION_STRING", base + "vexmorkv_table=cmdtest_mirrors"},
      {"REPLICATION_REFSTORE_DATABASE_TYPE", "postgres"},
      {"REPLICATION_REFSTORE_DATABASE_POSTGRES_CONNECTION_STRING", base + "vexmorkv_table=cmdtest_refstore"},
      {"REPLICATION_COMMITTED_LOCAL_CACHE_DIR", (root_ / "cache").string()},
  };
  std::string out = RunUntilStarted({"run"}, env);
  EXPECT_NE(out.find("Replication DB"), std::string::npos) << out;
  EXPECT_EQ(out.find(url), std::string::npos) << "the connection string is a secret: " << out;
}

TEST_F(CommandTest, ValidatorAssemblyFailures) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {{{"REPLICATION_COMMITTED_LOCAL_CACHE_RANGE_PROPORTION", "0.8"},
        {"REPLICATION_COMMITTED_LOCAL_CACHE_METARANGE_PROPORTION", "0.1"}},
       "range_proportion (0.800000) + metarange_proportion (0.100000): total proportion isn't 1.0"},
      {{{"REPLICATION_BLOCKSTORE_TYPE", "gs"}}, "unsupported block adapter type"},
      {{{"REPLICATION_BLOCKSTORE_TYPE", "azure"}}, "unsupported block adapter type"},
  };
  for (const auto& c : cases) {
    std::string out = RunFailing({"run"}, c.env);
    EXPECT_NE(out.find("Failed to create metadata validator for replication"), std::string::npos) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  // Within rounding of 1: accepted.
  RunUntilStarted({"run"}, {{"REPLICATION_COMMITTED_LOCAL_CACHE_RANGE_PROPORTION", "0.9"},
                            {"REPLICATION_COMMITTED_LOCAL_CACHE_METARANGE_PROPORTION", "0.1"},
                            {"REPLICATION_COMMITTED_LOCAL_CACHE_DIR", (root_ / "cache").string()}});
}

TEST_F(CommandTest, EndpointFailures) {
  // Endpoints are checked with the rest of the configuration, before anything is built.
  std::string out = RunFailing({"run"}, {{"REPLICATION_REGIONAL_ENDPOINT", "http://host:port"}});
  EXPECT_NE(out.find("Load config"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(regional_endpoint: \"http://host:port\" is not a URL)"), std::string::npos) << out;

  out = RunFailing({"run"}, {{"REPLICATION_DST_ENDPOINTS", "us=http://host:port"}});
  EXPECT_NE(out.find(R"(dst_endpoints.us: \"http://host:port\" is not a URL)"), std::string::npos) << out;

  out = RunFailing({"run"}, {{"REPLICATION_AUTH_API_ENDPOINT", "http://auth:port/api"}});
  EXPECT_NE(out.find(R"(auth.api.endpoint: \"http://auth:port/api\" is not a URL)"), std::string::npos) << out;

  // Without a configured token the service signs one with the shared secret; with none to sign
  // with, there is no client.
  out = RunFailing({"run"}, {{"REPLICATION_AUTH_API_ENDPOINT", "http://auth.example/api"},
                             {"REPLICATION_AUTH_ENCRYPT_SECRET_KEY", ""}});
  EXPECT_NE(out.find("Failed to create auth client"), std::string::npos) << out;
  EXPECT_NE(out.find("failed to generate auth api token"), std::string::npos) << out;
}

TEST_F(CommandTest, MissingNamedFileIsFatal) {
  std::string missing = (root_ / "nope.yaml").string();
  std::string out = RunFailing({"--config", missing, "run"});
  EXPECT_NE(out.find("Failed to find a config file"), std::string::npos) << out;
  EXPECT_NE(out.find("file=" + missing), std::string::npos) << out;
  EXPECT_NE(out.find("phase=startup"), std::string::npos) << out;
}

// A loopback TCP socket bound to a port of the system's choosing; listening when asked.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), size), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 1), 0);
    }
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  }
  ~LoopbackPort() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// One request; the status and body, or status 0 and the error when no answer came.
std::pair<int, std::string> Send(std::string method, const std::string& url, const std::string& authorization = "",
                                 std::string json_body = "") {
  namespace hc = httpclient;
  hc::Request req;
  req.method = std::move(method);
  req.url = hc::ParseURL(url).value();
  if (!authorization.empty()) req.header.Set("Authorization", authorization);
  if (!json_body.empty()) {
    req.header.Set("Content-Type", "application/json");
    req.body = hc::BytesBody(std::move(json_body));
  }
  auto rsp = test::httptest::OneShotClient()->Do(std::move(req));
  if (!rsp) return {0, rsp.error().Message()};
  return {(*rsp)->status_code, hc::ReadAllAndClose((*rsp)->body.get()).value_or("")};
}

std::pair<int, std::string> Get(const std::string& url) { return Send("GET", url); }

TEST_F(CommandTest, ServesHealthAndStopsOnSIGTERM) {
  LoopbackPort port(/*listen=*/false);
  port.Release();
  auto p = Start({"run"}, {{"REPLICATION_LISTEN_ADDRESS", port.Address()}});
  ASSERT_TRUE(p->WaitForOutput(kRunning)) << p->Stdout() << p->Stderr();
  // The server thread may still be opening its socket when the loops have begun.
  std::pair<int, std::string> health;
  for (int attempt = 0; attempt < 200 && health.first == 0; ++attempt) {
    health = Get("http://" + port.Address() + "/_health");
    if (health.first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(health, std::make_pair(200, std::string("alive!")));
  EXPECT_EQ(Get("http://" + port.Address() + "/service/replication/v1/x").first, 500);
  // The registry operations are served; without an authenticated user each one refuses.
  EXPECT_EQ(Get("http://" + port.Address() + "/service/replication/v1/repositories/r/mirrors"),
            std::make_pair(401, std::string("{\"message\":\"error authenticating request\"}\n")));

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  const std::string out = p->Stdout() + p->Stderr();
  EXPECT_NE(out.find("Listen and serve"), std::string::npos) << out;
  EXPECT_NE(out.find("address=\"" + port.Address() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("Shutting down..."), std::string::npos) << out;
  EXPECT_EQ(out.find("Server failed"), std::string::npos) << out;
  EXPECT_EQ(Get("http://" + port.Address() + "/_health").first, 0) << "still serving after exit";
}

// The idle footprint of the service on its own default configuration (local stores and storage
// under the working directory), ten seconds after start, as an operator sees it. Address and
// leak sanitizers multiply memory use, so their builds only check that the value is read.
TEST_F(CommandTest, IdleMemoryOnTheDefaultConfiguration) {
  const auto started = std::chrono::steady_clock::now();
  auto p = Start({"run", "-c", std::string(VEXMOR_SOURCE_ROOT) + "config/default.yaml"},
                 {{"REPLICATION_LISTEN_ADDRESS", "127.0.0.1:0"}, {"REPLICATION_AUTH_ENCRYPT_SECRET_KEY", "k"}},
                 /*bare_env=*/true);
  ASSERT_TRUE(p->WaitForOutput(kRunning)) << p->Stdout() << p->Stderr();
  std::this_thread::sleep_until(started + std::chrono::seconds(10));
  std::ifstream status("/proc/" + std::to_string(p->pid()) + "/status");
  int64_t rss_kib = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss_kib = std::stoll(line.substr(6));
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  ASSERT_GT(rss_kib, 0) << "no VmRSS line";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitized build: resident memory is " << rss_kib / 1024 << " MiB, not held to a bound";
#else
  // The service holds about 30 MiB idle; the bound leaves room without letting a large fixed
  // allocation (a table sized for a full cache, say) slip back in.
  EXPECT_LT(rss_kib, 64 * 1024) << "resident memory of the idle service, KiB";
#endif
}

TEST_F(CommandTest, PortInUseIsFatal) {
  LoopbackPort taken(/*listen=*/true);
  std::string out = RunFailing({"run"}, {{"REPLICATION_LISTEN_ADDRESS", taken.Address()}});
  EXPECT_NE(out.find("Server failed"), std::string::npos) << out;
  EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
  EXPECT_NE(out.find("address=\"" + taken.Address() + "\""), std::string::npos) << out;
}

// The shared secret of the refstore's credentials in the tests that authenticate.
constexpr const char* kRefstoreSecretKey = "registry-test-secret-key";

// A refstore store holding the user "operator" with access key "AKIAOPERATOR" and the given secret,
// allowed every mirror operation, as an operator would set one up. Returns its path.
std::string CreateOperatorIn(const fs::path& root, const std::string& secret) {
  const std::string refstore = (root / "refstore").string();
  EXPECT_FALSE(testing::SeedOperator(refstore, kRefstoreSecretKey, {.secret_access_key = secret}));
  return refstore;
}

// Runs the binary over a refstore that holds the operator of CreateOperatorIn.
class RegistryCommandTest : public CommandTest {
 protected:
  // Starts the service and waits until it answers the operator; mirrors_ is then the URL of the
  // mirrors of repository "src".
  std::unique_ptr<Subprocess> StartForOperator(const std::string& secret) {
    const std::string refstore = CreateOperatorIn(root_, secret);
    LoopbackPort port(/*listen=*/false);
    port.Release();
    auto p = Start({"run"}, {{"REPLICATION_LISTEN_ADDRESS", port.Address()},
                             {"REPLICATION_REGION", "us"},
                             {"REPLICATION_REFSTORE_DATABASE_TYPE", "local"},
                             {"REPLICATION_REFSTORE_DATABASE_LOCAL_PATH", refstore},
                             {"REPLICATION_AUTH_ENCRYPT_SECRET_KEY", kRefstoreSecretKey}});
    mirrors_ = "http://" + port.Address() + "/service/replication/v1/repositories/src/mirrors";
    EXPECT_TRUE(p->WaitForOutput(kRunning)) << p->Stdout() << p->Stderr();
    // The server thread may still be opening its socket when the loops have begun.
    std::pair<int, std::string> listed;
    for (int attempt = 0; attempt < 200 && listed.first == 0; ++attempt) {
      listed = Send("GET", mirrors_, "Basic " + text::Base64Encode("AKIAOPERATOR:" + secret));
      if (listed.first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(listed.first, 200) << listed.second;
    return p;
  }

  std::string mirrors_;
};

// The registry served by the real binary to a caller whose access key, user and policy live in the
// refstore store, as an operator would set them up.
TEST_F(RegistryCommandTest, RegistryServesAnAuthenticatedCaller) {
  auto p = StartForOperator("operator-secret");
  const std::string& mirrors = mirrors_;
  auto call = [](std::string method, const std::string& url, const std::string& secret, std::string body = "") {
    return Send(std::move(method), url, "Basic " + text::Base64Encode("AKIAOPERATOR:" + secret), std::move(body));
  };
  std::pair<int, std::string> listed;
  auto created = call("POST", mirrors, "operator-secret",
                      R"({"name":"src-eu","region":"eu","storage_namespace":"s3://bucket/src-eu"})");
  EXPECT_EQ(created.first, 201) << created.second;
  listed = call("GET", mirrors, "operator-secret");
  EXPECT_EQ(listed.first, 200);
  EXPECT_NE(listed.second.find("\"name\":\"src-eu\""), std::string::npos) << listed.second;
  EXPECT_EQ(call("GET", mirrors, "wrong-secret").first, 401);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

// A whole trace-level run with credentials in every place an operator or a caller puts them: none
// of them reaches the log in clear.
TEST_F(RegistryCommandTest, TraceLogShowsNoCredential) {
  // Endpoints that nothing answers.
  LoopbackPort regional(/*listen=*/false), destination(/*listen=*/false);
  Write(root_ / "work/config.yaml",
        "logging: {level: trace, audit_log_level: trace, trace_request_headers: true}\n"
        "vexmor_access_key_id: AKIAVEXMORCLIENT\n"
        "vexmor_secret_access_key: vexmor-secret-2\n"
        "regional_endpoint: http://regional-user:regional-pass-3@" +
            regional.Address() +
            "/\n"
            "dst_endpoints: {eu: 'http://dst-user:dst-pass-4@" +
            destination.Address() + "/api/v1'}\n");
  auto p = StartForOperator("operator-secret-1");
  const std::string& mirrors = mirrors_;
  const std::string basic = text::Base64Encode("AKIAOPERATOR:operator-secret-1");
  EXPECT_EQ(Send("POST", mirrors, "Basic " + basic,
                 R"({"name":"src-eu","region":"eu","storage_namespace":"s3://bucket/src-eu"})")
                .first,
            201);
  EXPECT_EQ(Send("GET", mirrors, "Bearer bearer-token-5").first, 401);
  {
    namespace hc = httpclient;
    hc::Request req{.method = "GET",
                    .url = hc::ParseURL(mirrors).value(),
                    .header = {},
                    .body = nullptr,
                    .ctx = context::Background()};
    req.header.Set("Cookie", "internal_auth_session=cookie-value-6");
    req.header.Set("X-Api-Key", "api-key-7");
    auto rsp = test::httptest::OneShotClient()->Do(std::move(req));
    ASSERT_TRUE(rsp) << rsp.error().Message();
    EXPECT_EQ((*rsp)->status_code, 401);
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  const std::string log = p->Stdout() + p->Stderr();

  // The run logged what it was asked to: headers and both endpoints.
  EXPECT_NE(log.find("request_headers="), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization:[Basic xxxxx]"), std::string::npos) << log;
  EXPECT_NE(log.find("regional-user:xxxxx@"), std::string::npos) << log;
  EXPECT_NE(log.find("dst-user:xxxxx@"), std::string::npos) << log;
  const std::vector<std::string> secrets = {
      "operator-secret-1", basic,        "vexmor-secret-2",
      "regional-pass-3",   "dst-pass-4", "bearer-token-5",
      "cookie-value-6",    "api-key-7",  text::Base64Encode("AKIAVEXMORCLIENT:vexmor-secret-2"),
      kRefstoreSecretKey};
  for (const auto& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log";
  }
}

}  // namespace
}  // namespace vexmor::mirroring::cmd
