// Requests per second of the service's HTTP server, each next to nginx serving a static answer of
// the same size on loopback, measured in the same run: GET /_health, and an authenticated mirror
// listing (HTTP basic with an operator's access key), at 1, 16 and 64 keep-alive connections.
// The figures mean something only in a Release build without sanitizers:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXMOR_SANITIZE=OFF
//   cmake --build build/release --target http_bench && build/release/bench/http/http_bench
// HTTP_BENCH_SECONDS sets the time of each measure (default 2); REPLICATION_* variables set the
// service's settings. Without /usr/sbin/nginx (Debian package nginx) the reference is skipped and
// said so.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/http/load.h"
#include "test/service/service.h"
#include "test/support/raw_client.h"

namespace vexmor::bench {
namespace {

namespace fs = std::filesystem;
using testing::RawExchange;
using testing::Service;
using testing::Subprocess;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kHealth = "/_health";
constexpr const char* kMirrors = "/service/replication/v1/repositories/src/mirrors";

std::chrono::milliseconds MeasureTime() {
  const char* seconds = std::getenv("HTTP_BENCH_SECONDS");
  const double s = seconds != nullptr ? std::atof(seconds) : 0;
  return std::chrono::milliseconds(static_cast<int64_t>((s > 0 ? s : 2) * 1000));
}

std::string Request(const std::string& path, const std::string& authorization) {
  std::string out = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) out += "Authorization: " + authorization + "\r\n";
  return out + "\r\n";
}

// Settings of the service measured: REPLICATION_* variables of the benchmark's own environment
// (REPLICATION_HTTP_SERVER_THREADS, REPLICATION_AUTH_CACHE_ENABLED, ...) reach it; the rest are its
// defaults.
Service& Ours() {
  static Service service([] {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (const size_t eq = entry.find('='); entry.starts_with("REPLICATION_") && eq != std::string_view::npos) {
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
      }
    }
    return testing::ServiceOptions{.binary = VEXMOR_REPLICATION_BINARY, .env = std::move(env)};
  }());
  return service;
}

// One answer of ours, to be served by nginx as it is.
struct Answer {
  std::string content_type{};
  std::string body{};
};

std::optional<Answer> Fetch(int port, const std::string& path, const std::string& authorization) {
  std::string request = Request(path, authorization);
  request.insert(request.size() - 2, "Connection: close\r\n");
  const std::string got = RawExchange(port, request);
  const size_t end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 200 ") || end == std::string::npos) return std::nullopt;
  Answer answer{.body = got.substr(end + 4)};
  constexpr std::string_view kType = "\r\nContent-Type: ";
  if (const size_t at = got.find(kType); at != std::string::npos && at < end) {
    answer.content_type = got.substr(at + kType.size(), got.find("\r\n", at + 2) - at - kType.size());
  }
  return answer;
}

// nginx on a free loopback port, with a temporary prefix, serving fixed answers from its
// configuration (no file read per request). Workers: one per processor.
class Nginx {
 public:
  explicit Nginx(const std::map<std::string, Answer>& answers) {
    dir_ = fs::temp_directory_path() / ("http_bench_nginx_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    for (int attempt = 0; attempt < 3 && !process_; ++attempt) Start(answers);
  }
  ~Nginx() {
    if (process_) {
      // The master stops its workers; a killed master would leave them behind.
      process_->Signal(SIGTERM);
      process_->Wait();
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool Running() const { return process_ != nullptr; }
  int Port() const { return port_; }
  const std::string& Error() const { return error_; }

 private:
  void Start(const std::map<std::string, Answer>& answers) {
    port_ = testing::FreeLoopbackPort();
    std::string locations;
    for (const auto& [path, answer] : answers) {
      if (answer.body.find_first_of("$'\\") != std::string::npos) {
        error_ = "the answer of " + path + " cannot be written in nginx's configuration";
        return;
      }
      locations += fmt::format("    location = {} {{ default_type \"{}\"; return 200 '{}'; }}\n", path,
                               answer.content_type, answer.body);
    }
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << fmt::format(
        "worker_processes auto;\ndaemon off;\npid {0}/nginx.pid;\nerror_log {0}/logs/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  keepalive_requests 100000000;\n"
        "  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n  fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n{2}  }}\n}}\n",
        d, port_, locations);
    auto process = std::make_unique<Subprocess>(
        testing::SubprocessOptions{.args = {kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/logs/error.log"},
                                   .env = testing::MinimalEnv(),
                                   .output_path = d + "/logs/output.log"});
    for (int i = 0; i < 100 && process->Running(); ++i) {
      if (RawExchange(port_, testing::SimpleGet(kHealth), std::chrono::seconds(1)).starts_with("HTTP/1.1 200 ")) {
        process_ = std::move(process);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    process->Signal(SIGTERM);
    process->Wait();
    std::ifstream log(dir_ / "logs/error.log");
    error_ = "nginx did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Subprocess> process_;
  std::string error_;
};

// nginx serving our answers of both routes; null when nginx is not installed or did not start.
Nginx* Reference() {
  static std::unique_ptr<Nginx> nginx = []() -> std::unique_ptr<Nginx> {
    if (!fs::exists(kNginx)) {
      std::fprintf(stderr, "%s is absent (Debian package nginx): the reference is skipped\n", kNginx);
      return nullptr;
    }
    Service& ours = Ours();
    auto health = Fetch(ours.Port(), kHealth, "");
    auto mirrors = Fetch(ours.Port(), kMirrors, ours.OperatorAuthorization());
    if (!health || !mirrors) {
      std::fprintf(stderr, "could not read our own answers to serve them from nginx\n");
      return nullptr;
    }
    auto n = std::make_unique<Nginx>(std::map<std::string, Answer>{{kHealth, *health}, {kMirrors, *mirrors}});
    if (!n->Running()) {
      std::fprintf(stderr, "%s\n", n->Error().c_str());
      return nullptr;
    }
    return n;
  }();
  return nginx.get();
}

struct Row {
  std::string name{};
  int connections = 0;
  LoadResult ours{};
  std::optional<LoadResult> nginx{};
};
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}

LoadResult Mean(const LoadResult& a, const LoadResult& b) {
  return {.per_second = (a.per_second + b.per_second) / 2,
          .completed = a.completed + b.completed,
          .failed = a.failed + b.failed,
          .answer_bytes = a.answer_bytes};
}

void BM_RequestsPerSecond(benchmark::State& state, const char* path, bool authenticated) {
  Service& ours = Ours();
  if (!ours.StartError().empty()) {
    state.SkipWithError(ours.StartError().c_str());
    return;
  }
  const std::string request = Request(path, authenticated ? ours.OperatorAuthorization() : "");
  const int connections = static_cast<int>(state.range(0));
  Nginx* nginx = Reference();
  const auto half = MeasureTime() / 2;
  // Each route warms up once, briefly, before its first measure.
  static std::set<std::string> warmed;
  if (warmed.insert(path).second) {
    GenerateLoad(ours.Port(), request, 16, std::chrono::milliseconds(300));
    if (nginx != nullptr) GenerateLoad(nginx->Port(), request, 16, std::chrono::milliseconds(300));
  }
  Row row{.name = authenticated ? "mirror listing" : "/_health", .connections = connections};
  for (auto _ : state) {
    // In turns, ours - nginx - nginx - ours, so that a change in the machine's load meets both alike.
    const LoadResult first = GenerateLoad(ours.Port(), request, connections, half);
    if (nginx != nullptr) {
      const LoadResult a = GenerateLoad(nginx->Port(), request, connections, half);
      const LoadResult b = GenerateLoad(nginx->Port(), request, connections, half);
      row.nginx = Mean(a, b);
    }
    row.ours = Mean(first, GenerateLoad(ours.Port(), request, connections, half));
  }
  state.counters["ours_req/s"] = row.ours.per_second;
  if (row.nginx) {
    state.counters["nginx_req/s"] = row.nginx->per_second;
    state.SetLabel(fmt::format("ours/nginx {:.2f}; answer {} B, nginx's {} B",
                               row.ours.per_second / row.nginx->per_second, row.ours.answer_bytes,
                               row.nginx->answer_bytes));
  } else {
    state.SetLabel("no nginx reference");
  }
  if (row.ours.failed != 0 || (row.nginx && row.nginx->failed != 0)) {
    state.SkipWithError(
        fmt::format("connections failed: ours {}, nginx {}", row.ours.failed, row.nginx ? row.nginx->failed : 0)
            .c_str());
  }
  Rows().push_back(std::move(row));
}

BENCHMARK_CAPTURE(BM_RequestsPerSecond, health, kHealth, false)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RequestsPerSecond, mirror_listing, kMirrors, true)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void PrintSummary() {
  if (Rows().empty()) return;
  std::printf("\n%-16s %11s %14s %14s %12s\n", "route", "connections", "ours req/s", "nginx req/s", "ours/nginx");
  for (const Row& r : Rows()) {
    if (r.nginx) {
      std::printf("%-16s %11d %14.0f %14.0f %12.2f\n", r.name.c_str(), r.connections, r.ours.per_second,
                  r.nginx->per_second, r.ours.per_second / r.nginx->per_second);
    } else {
      std::printf("%-16s %11d %14.0f %14s %12s\n", r.name.c_str(), r.connections, r.ours.per_second, "-", "-");
    }
  }
  std::printf(
      "(the load generator runs on the same machine: up to 4 threads with epoll, one request in flight per "
      "connection; nginx: one worker per processor)\n");
  // What authentication, authorisation and the registry read cost: the listing against our own
  // floor, at each number of connections both were measured at.
  bool header = false;
  for (const Row& listing : Rows()) {
    if (listing.name != "mirror listing") continue;
    for (const Row& health : Rows()) {
      if (health.name != "/_health" || health.connections != listing.connections) continue;
      if (!header) {
        std::printf("\n%-16s %11s %14s %14s %12s\n", "route", "connections", "ours req/s", "/_health req/s",
                    "of /_health");
        header = true;
      }
      std::printf("%-16s %11d %14.0f %14.0f %12.2f\n", listing.name.c_str(), listing.connections,
                  listing.ours.per_second, health.ours.per_second, listing.ours.per_second / health.ours.per_second);
    }
  }
}

}  // namespace
}  // namespace vexmor::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  vexmor::bench::PrintSummary();
  benchmark::Shutdown();
  return 0;
}
