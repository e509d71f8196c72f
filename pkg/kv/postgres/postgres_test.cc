#include "pkg/kv/postgres/postgres.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "pkg/kv/kvtest/kvtest.h"
#include "pkg/kv/postgres/store.h"
#include "test/peer/peer.h"
#include "test/support/frozen_peer.h"

namespace vexmor::kv::postgres {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHowToStart =
    "VEXMOR_TEST_POSTGRES_URL is not set; run scripts/test, or start PostgreSQL by hand (initdb -D DIR; "
    "postgres -D DIR -h 127.0.0.1 -p PORT) and set VEXMOR_TEST_POSTGRES_URL=postgres://USER:PASSWORD@127.0.0.1:PORT/"
    "postgres?sslmode=disable";

std::string ServerURL() {
  const char* url = std::getenv("VEXMOR_TEST_POSTGRES_URL");
  return url ? url : "";
}

// The server's URL naming a table of its own through the connection's run-time parameter.
std::string URLWithTable(std::string_view table) {
  std::string url = ServerURL();
  url += url.find('?') == std::string::npos ? "?" : "&";
  std::string escaped;
  for (unsigned char c : table)
    escaped += std::isalnum(c) || c == '_' ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
  return url + std::string(kTableParameter) + "=" + escaped;
}

// A table name no other run or process uses.
std::string UniqueTable(std::string_view stem) {
  static std::atomic<int> counter{0};
  return fmt::format("{}_{}_{}", stem, ::getpid(), counter++);
}

kvparams::Config PostgresConfig(std::string connection_string, kvparams::Postgres settings = {}) {
  settings.connection_string = std::move(connection_string);
  return kvparams::Config{.type = "postgres", .postgres = settings};
}

Result<std::shared_ptr<kv::Store>> OpenForSuite(const Context& ctx, int scan_page_size = 0) {
  if (ServerURL().empty()) return Fail(errors::Wrap(kvtest::ErrSkipDriver, kHowToStart));
  return Driver().Open(ctx, PostgresConfig(URLWithTable("kvtest"), {.scan_page_size = scan_page_size}));
}

VEXMOR_KV_DRIVER_TESTS(PostgresDriver, [](const Context& ctx) { return OpenForSuite(ctx); });
// Pages of three entries, so that every scan and seek of the suite crosses pages.
VEXMOR_KV_DRIVER_TESTS(PostgresDriverSmallPages, [](const Context& ctx) { return OpenForSuite(ctx, 3); });

// Administration of the test server beside the driver, on a pool of its own.
class Admin {
 public:
  Admin() : pool_(Pool::New({.conninfo = ServerURL(), .max_conns = 4})) {}
  ~Admin() {
    for (const auto& t : dropped_) (void)Query("DROP TABLE IF EXISTS " + SanitizeIdentifier(t) + " CASCADE");
    pool_->Close();
  }
  // Drops the table (with its partitions and view) at the end of the test.
  void DropLater(std::string table) { dropped_.push_back(std::move(table)); }

  Result<ResultPtr> Query(const std::string& sql, std::initializer_list<Param> params = {}) {
    return pool_->Exec(context::Background(), sql, params);
  }
  // The first column of every row, as text.
  std::vector<std::string> Column(const std::string& sql, std::initializer_list<Param> params = {}) {
    auto r = Query(sql, params);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (!r) return out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      out.emplace_back(PQgetvalue(r->get(), i, 0), static_cast<size_t>(PQgetlength(r->get(), i, 0)));
    }
    return out;
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::vector<std::string> dropped_;
};

// The exposition passes promtool's checks, naming rules included.
void ExpectPromtoolAccepts(const std::string& text) {
  const std::string path = fmt::format("{}/kv_postgres_metrics_{}.txt", ::testing::TempDir(), ::getpid());
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::string command = fmt::format("promtool check metrics < '{}' 2>&1", path);
  std::FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = ::pclose(p);
  std::remove(path.c_str());
  // Other packages' metrics share the default registry; only ours must be clean.
  EXPECT_THAT(output, Not(HasSubstr("kv_postgres"))) << output;
  EXPECT_NE(status, -1);
}

class PostgresServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ServerURL().empty()) VEXMOR_SKIP_WITHOUT_PEER() << kHowToStart;
  }

  // Opens a table of the test's own, dropped at its end.
  std::shared_ptr<Store> MustOpen(const std::string& table, kvparams::Postgres settings = {}) {
    admin_.DropLater(table);
    return OpenShared(table, settings);
  }
  // Opens a table that tests share.
  std::shared_ptr<Store> OpenShared(const std::string& table = "kvtest", kvparams::Postgres settings = {}) {
    auto store = Driver().Open(ctx_, PostgresConfig(URLWithTable(table), settings));
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::dynamic_pointer_cast<Store>(*store) : nullptr;
  }

  // The tables partitioning the table, in order of their remainders.
  std::vector<std::string> Partitions(const std::string& table) {
    return admin_.Column(
        "SELECT c.relname::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
        "WHERE i.inhparent = to_regclass($1) ORDER BY substring(lower(pg_get_expr(c.relpartbound, c.oid)) "
        "FROM 'remainder (\\d+)')::int",
        {{SanitizeIdentifier(table), false}});
  }

  Context ctx_ = context::Background();
  Admin admin_;
};

TEST(PostgresParams, AdvisoryLockIDIsFnv1a32InDecimal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "2166136261"}, {"a", "3826002220"}, {"foobar", "3214735720"}, {"vexmor:kv", ""}};
  for (const auto& [text, want] : cases) {
    auto got = generateAdvisoryLockID(text);
    ASSERT_TRUE(got);
    if (!want.empty()) {
      EXPECT_EQ(*got, want) << text;
    }
    EXPECT_LE(std::stoull(*got), 4294967295ull) << text;
  }
}

TEST(PostgresParams, IdentifiersAreQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kv", "\"kv\""},
      {"t\"1", "\"t\"\"1\""},
      {std::string("a\0b", 3), "\"ab\""},
      {"x\"; DROP TABLE kv; --", "\"x\"\"; DROP TABLE kv; --\""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(SanitizeIdentifier(name), want) << name;
  EXPECT_EQ(getTablePartitions("t1", 3), (std::vector<std::string>{"t1_0", "t1_1", "t1_2"}));
}

TEST(PostgresParams, StoreConfigFromRunTimeParametersAndSettings) {
  Params defaults = parseStoreConfig({}, {});
  EXPECT_EQ(defaults.TableName, "kv");
  EXPECT_EQ(defaults.SanitizedTableName, "\"kv\"");
  EXPECT_EQ(defaults.PartitionsAmount, 100);
  EXPECT_EQ(defaults.ScanPageSize, 1000);
  EXPECT_FALSE(defaults.Metrics);
  Params set = parseStoreConfig({{"vexmorkv_table", "t\"1"}, {"other", "x"}}, {.scan_page_size = 7, .metrics = true});
  EXPECT_EQ(set.TableName, "t\"1");
  EXPECT_EQ(set.SanitizedTableName, "\"t\"\"1\"");
  EXPECT_EQ(set.ScanPageSize, 7);
  EXPECT_TRUE(set.Metrics);
}

TEST(PostgresParams, ConnectionStringsKeepUnknownParametersAsRunTimeParameters) {
  struct Case {
    std::string in;
    std::string conninfo;
    std::map<std::string, std::string, std::less<>> runtime;
    std::string options;
  };
  const std::vector<Case> cases = {
      {"postgres://u:p@h:5/db", "postgres://u:p@h:5/db", {}, ""},
      {"postgres://u@h/db?sslmode=disable&vexmorkv_table=t%221",
       "postgres://u@h/db?sslmode=disable",
       {{"vexmorkv_table", "t\"1"}},
       ""},
      {"postgresql://h/db?vexmorkv_table=t1&statement_timeout=5s",
       "postgresql://h/db",
       {{"vexmorkv_table", "t1"}, {"statement_timeout", "5s"}},
       "-c statement_timeout=5s"},
      {"host=h  dbname = 'my db' password='it\\'s' vexmorkv_table=t1",
       "host='h' dbname='my db' password='it\\'s'",
       {{"vexmorkv_table", "t1"}},
       ""},
      {"host=h options='-c work_mem=64MB' search_path='a b'",
       "host='h' options='-c work_mem=64MB'",
       {{"search_path", "a b"}},
       "-c work_mem=64MB -c search_path=a\\ b"},
  };
  for (const auto& c : cases) {
    auto got = ParseConnectionString(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->conninfo, c.conninfo) << c.in;
    EXPECT_EQ(got->runtime_params, c.runtime) << c.in;
    EXPECT_EQ(got->options, c.options) << c.in;
  }
}

TEST(PostgresParams, BadConnectionStringsFailWithoutShowingThePassword) {
  for (const std::string in : {"host=h password='s3cret", "host=h s3cret", "postgres://u:s3cret@h/db?x",
                               "postgres://u:s3cret@[::1/db", "postgres://u:s3cret@h/db?a=%zz"}) {
    auto got = ParseConnectionString(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(errors::Is(got.error(), ErrDriverConfiguration)) << in;
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("s3cret"))) << in;
  }
  auto open = Driver().Open(context::Background(), PostgresConfig("host=h 'x"));
  ASSERT_FALSE(open);
  EXPECT_TRUE(errors::Is(open.error(), ErrDriverConfiguration));
}

// A server that takes the connection and never answers holds an operation no longer than the
// request time-out when the caller sets no deadline, and no longer than the caller's when it does.
TEST(PostgresPool, AFrozenServerCostsOneRequestTimeout) {
  vexmor::testing::FrozenPeer frozen;
  auto pool = Pool::New(
      PoolConfig{.conninfo = fmt::format("host=127.0.0.1 port={} dbname=kv user=kv connect_timeout=60", frozen.Port()),
                 .options = "",
                 .max_conns = 4,
                 .min_conns = 0,
                 .max_lifetime = std::chrono::hours(1),
                 .max_idle_time = std::chrono::minutes(30),
                 .request_timeout = std::chrono::milliseconds(500)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->Exec(context::Background(), "SELECT 1", {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(150));
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->Exec(ctx, "SELECT 1", {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  cancel();
  EXPECT_GE(frozen.Accepted(), 1) << "the waits were on the server, not before it";
  pool->Close();
}

TEST(PostgresDriverOpen, WithoutSettingsOrServer) {
  auto missing = Driver().Open(context::Background(), kvparams::Config{.type = "postgres"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing postgres settings: driver configuration");
  EXPECT_TRUE(errors::Is(missing.error(), ErrDriverConfiguration));

  // A loopback port that nothing listens on: bound, never listened to.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto refused = Driver().Open(
      context::Background(),
      PostgresConfig(fmt::format("postgres://u:s3cret@127.0.0.1:{}/db?connect_timeout=5", ntohs(addr.sin_port))));
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrConnectFailed)) << refused.error().Message();
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("s3cret")));
}

TEST_F(PostgresServer, OpenCreatesTablePartitionsAndViewOnceAndAgain) {
  const std::string table = UniqueTable("fresh");
  auto store = MustOpen(table);
  ASSERT_TRUE(store);
  EXPECT_EQ(Partitions(table), getTablePartitions(table, 100)) << "partition i holds remainder i";
  ASSERT_FALSE(store->Set(ctx_, "p", "k\x80", std::string("v\0", 2)));
  ASSERT_FALSE(store->Set(ctx_, "p", "empty", ""));
  EXPECT_EQ(
      admin_.Column("SELECT key FROM " + SanitizeIdentifier(table + "_v") + " WHERE partition_key = 'p' ORDER BY key"),
      (std::vector<std::string>{"empty", "k\\200"}))
      << "the view shows keys in the escape encoding";
  EXPECT_EQ(admin_.Column("SELECT count(*)::text FROM " + SanitizeIdentifier(table) + " WHERE value = ''::bytea"),
            std::vector<std::string>{"1"})
      << "an empty value is an empty BYTEA, not NULL";
  store->Close();

  auto again = MustOpen(table);
  ASSERT_TRUE(again);
  EXPECT_EQ(Partitions(table).size(), 100u);
  auto got = again->Get(ctx_, "p", "k\x80");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->value, std::string("v\0", 2));
}

TEST_F(PostgresServer, TableNamesAreIdentifiersNotSQL) {
  ASSERT_TRUE(OpenShared());
  const std::string table = UniqueTable("we\"ird; DROP TABLE kvtest; --");
  auto store = MustOpen(table);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->params().SanitizedTableName, SanitizeIdentifier(table));
  EXPECT_EQ(Partitions(table).size(), 100u);
  EXPECT_EQ(admin_.Column("SELECT to_regclass($1)::text", {{SanitizeIdentifier(table + "_v"), false}}),
            std::vector<std::string>{SanitizeIdentifier(table + "_v")});
  ASSERT_FALSE(store->Set(ctx_, "p", "k", "v"));
  EXPECT_EQ(store->Get(ctx_, "p", "k")->value, "v");
  EXPECT_EQ(admin_.Column("SELECT to_regclass('kvtest')::text"), std::vector<std::string>{"kvtest"});
}

TEST_F(PostgresServer, SetUpWaitsForTheAdvisoryLockAndConcurrentOpensAllSucceed) {
  const std::string table = UniqueTable("locked");
  admin_.DropLater(table);
  const std::string lock_id = *generateAdvisoryLockID("vexmor:" + table);
  // Another session holds the set-up lock of this table.
  auto holder = Pool::New({.conninfo = ServerURL(), .max_conns = 1});
  auto held = holder->Acquire(ctx_);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(held->Exec(ctx_, "SELECT pg_advisory_lock($1)", {{lock_id, false}}));

  constexpr int kOpeners = 4;
  std::vector<Result<std::shared_ptr<kv::Store>>> opened(kOpeners, Fail(errors::New("not run")));
  std::atomic<int> done{0};
  {
    std::vector<std::jthread> openers;
    for (int i = 0; i < kOpeners; ++i) {
      openers.emplace_back([&, i] {
        opened[static_cast<size_t>(i)] = Driver().Open(ctx_, PostgresConfig(URLWithTable(table)));
        ++done;
      });
    }
    // Every opener queues on the lock; none gets past it while it is held.
    const std::string waiting_sql =
        "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
        "((classid::bigint << 32) | objid::bigint) = $1::bigint";
    for (int tries = 0; tries < 500; ++tries) {
      if (admin_.Column(waiting_sql, {{lock_id, false}}) == std::vector<std::string>{std::to_string(kOpeners)}) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(admin_.Column(waiting_sql, {{lock_id, false}}), std::vector<std::string>{std::to_string(kOpeners)});
    EXPECT_EQ(done.load(), 0);
    EXPECT_TRUE(Partitions(table).empty());
    ASSERT_TRUE(held->Exec(ctx_, "SELECT pg_advisory_unlock($1)", {{lock_id, false}}));
  }
  for (auto& store : opened) {
    ASSERT_TRUE(store) << store.error().Message();
    (*store)->Close();
  }
  EXPECT_EQ(Partitions(table).size(), 100u);
}

TEST_F(PostgresServer, ScanPagesDoubleUpToThePageSize) {
  auto store = OpenShared();
  ASSERT_TRUE(store);
  const std::string p = UniqueTable("paging");
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back(fmt::format("k{:05}", i));
  // One multi-row statement for speed; the store's own Set is tested elsewhere.
  std::string sql =
      "INSERT INTO kvtest (partition_key, key, value) SELECT $1::bytea, convert_to('k' || "
      "lpad(i::text, 5, '0'), 'UTF8'), '\\x00'::bytea FROM generate_series(0, 2499) AS i";
  ASSERT_TRUE(admin_.Query(sql, {{p}}));

  auto scan = store->Scan(ctx_, p, {.batch_size = 10});
  ASSERT_TRUE(scan);
  auto* it = dynamic_cast<EntriesIterator*>(scan->get());
  ASSERT_NE(it, nullptr);
  std::vector<std::pair<int64_t, size_t>> pages;  // (limit, rows) of each page query
  std::vector<std::string> seen;
  int queries = 0;
  auto record = [&] {
    if (it->queries() != queries) pages.emplace_back(it->limit(), it->page_size());
    queries = it->queries();
  };
  record();
  while (it->Next()) {
    record();
    seen.push_back(it->Entry()->key);
  }
  record();
  EXPECT_FALSE(it->Err());
  EXPECT_EQ(seen, keys);
  const std::vector<std::pair<int64_t, size_t>> want = {{10, 10},   {20, 20},   {40, 40},     {80, 80},    {160, 160},
                                                        {320, 320}, {640, 640}, {1000, 1000}, {1000, 230}, {1000, 0}};
  EXPECT_EQ(pages, want);
}

TEST_F(PostgresServer, StartKeyAndSeekInsideThePage) {
  auto store = OpenShared();
  ASSERT_TRUE(store);
  const std::string p = UniqueTable("seek");
  for (const auto* k : {"a", "c", "e", "g"}) ASSERT_FALSE(store->Set(ctx_, p, k, "v"));
  auto scan = store->Scan(ctx_, p, {.key_start = "c"});
  ASSERT_TRUE(scan);
  auto* it = dynamic_cast<EntriesIterator*>(scan->get());
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Entry()->key, "c");
  it->SeekGE("f");
  EXPECT_EQ(it->queries(), 1) << "a seek inside the page runs no query";
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Entry()->key, "g");
  it->SeekGE("a");
  EXPECT_EQ(it->queries(), 2) << "a seek before the page queries from the key";
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Entry()->key, "a");
  it->Close();
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Err().SameAs(ErrClosedEntries));
}

TEST_F(PostgresServer, LargeBinaryValuesRoundTrip) {
  auto store = OpenShared();
  ASSERT_TRUE(store);
  const std::string p = UniqueTable("large");
  std::string value(8 << 20, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 % 256);
  ASSERT_FALSE(store->Set(ctx_, p, "k", value));
  auto got = store->Get(ctx_, p, "k");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->value == value);
  EXPECT_FALSE(store->SetIf(ctx_, p, "k", "small", got->predicate)) << "a large predicate is compared whole";
}

TEST_F(PostgresServer, RunTimeParametersReachTheSession) {
  const std::string table = UniqueTable("session");
  admin_.DropLater(table);
  auto opened = Driver().Open(ctx_, PostgresConfig(URLWithTable(table) + "&statement_timeout=4321"));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto store = std::dynamic_pointer_cast<Store>(*opened);
  auto shown = store->pool().Exec(ctx_, "SHOW statement_timeout", {});
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(std::string(PQgetvalue(shown->get(), 0, 0)), "4321ms");
}

TEST_F(PostgresServer, EndedContextsEndOperations) {
  auto store = OpenShared();
  ASSERT_TRUE(store);
  auto [ctx, cancel] = context::WithCancel(ctx_);
  cancel();
  Error err = store->Set(ctx, "p", "k", "v");
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << errors::Text(err);
  EXPECT_THAT(errors::Text(err), HasSubstr("postgres set: "));

  // A statement already running is stopped on the server, and its connection is not reused.
  auto [slow_ctx, slow_cancel] = context::WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto slept = store->pool().Exec(slow_ctx, "SELECT pg_sleep(30)", {});
  ASSERT_FALSE(slept);
  EXPECT_TRUE(errors::Is(slept.error(), context::DeadlineExceeded)) << slept.error().Message();
  EXPECT_EQ(admin_.Column(
                "SELECT count(*)::text FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'"),
            std::vector<std::string>{"0"});
  EXPECT_FALSE(store->Set(ctx_, "p", "k", "v"));
}

TEST_F(PostgresServer, PoolSettingsBoundTheConnections) {
  const std::string table = UniqueTable("pooled");
  auto kept = MustOpen(table, {.max_open_connections = 3, .max_idle_connections = 2});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pool().Stat().max_conns, 3);
  EXPECT_EQ(kept->pool().Stat().idle_conns, 2) << "the minimum is opened at once";
  kept->Close();

  auto store = OpenShared(table, {.max_open_connections = 1, .connection_max_lifetime = std::chrono::nanoseconds(1)});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->pool().Stat().max_conns, 1);

  // With the only connection borrowed, an operation waits for it instead of opening another, and
  // gives up when its context ends.
  {
    auto held = store->pool().Acquire(ctx_);
    ASSERT_TRUE(held);
    auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::milliseconds(50));
    Error err = store->Set(ctx, "p", "k", "v");
    EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded)) << errors::Text(err);
    EXPECT_EQ(store->pool().Stat().canceled_acquire_count, 1);
  }
  // Connections past their longest life are closed when they come back, and new ones replace them.
  const PoolStats before = store->pool().Stat();
  ASSERT_FALSE(store->Set(ctx_, "p", "k", "v"));
  ASSERT_FALSE(store->Set(ctx_, "p", "k", "w"));
  const PoolStats after = store->pool().Stat();
  EXPECT_EQ(after.max_lifetime_destroy_count - before.max_lifetime_destroy_count, 2);
  EXPECT_EQ(after.new_conns_count - before.new_conns_count, 2);
}

TEST_F(PostgresServer, PoolStatisticsAreExportedOncePerTable) {
  const std::string table = UniqueTable("metered");
  auto store = MustOpen(table, {.metrics = true});
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set(ctx_, "p", "k", "v"));
  auto text = metrics::DefaultRegistry().Text();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(fmt::format("kv_postgres_pool_acquires_total{{db_name=\"{}\"}}", table)));
  EXPECT_THAT(*text, HasSubstr(fmt::format("kv_postgres_pool_conns{{db_name=\"{}\",state=\"idle\"}}", table)));
  ExpectPromtoolAccepts(*text);

  auto second = Driver().Open(ctx_, PostgresConfig(URLWithTable(table), {.metrics = true}));
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), metrics::ErrAlreadyRegistered)) << second.error().Message();

  // Another table exports beside it.
  const std::string other = UniqueTable("metered");
  auto beside = MustOpen(other, {.metrics = true});
  ASSERT_TRUE(beside);
  text = metrics::DefaultRegistry().Text();
  EXPECT_THAT(*text, HasSubstr(fmt::format("kv_postgres_pool_acquires_total{{db_name=\"{}\"}}", table)));
  EXPECT_THAT(*text, HasSubstr(fmt::format("kv_postgres_pool_acquires_total{{db_name=\"{}\"}}", other)));
  beside->Close();

  store->Close();
  EXPECT_THAT(*metrics::DefaultRegistry().Text(), Not(HasSubstr("kv_postgres_pool_acquires_total")));
  auto reopened = MustOpen(table, {.metrics = true});
  ASSERT_TRUE(reopened);
  reopened->Close();
}

}  // namespace
}  // namespace vexmor::kv::postgres
