#include "pkg/httputil/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "platform/profiling/profiling.h"

namespace vexmor::httputil {

namespace {

constexpr std::string_view kPrefix = "/_pprof/";
constexpr std::chrono::seconds kDefaultCPUTime{30};
constexpr int kMaxCPUSeconds = 300;
// pprof asks for a few thousand addresses at a time; more is refused unread.
constexpr size_t kMaxSymbolRequestBytes = 1 << 20;

void WriteText(ResponseWriter& w, std::string_view text) {
  SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(text);
}

void WriteProfile(ResponseWriter& w, std::string_view name, const Result<std::string>& profile) {
  if (!profile) {
    if (errors::Is(profile.error(), profiling::ErrUnavailable))
      return WritePlainError(w, profile.error().Message(), 501);
    if (errors::Is(profile.error(), profiling::ErrBusy)) return WritePlainError(w, profile.error().Message(), 409);
    return WritePlainError(w, profile.error().Message(), 500);
  }
  SetHeader(w.Header(), "Content-Type", "application/octet-stream");
  SetHeader(w.Header(), "Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  w.WriteHeader(200);
  (void)w.Write(*profile);
}

std::string ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Values of key in the target's query, unescaped no further: the ones used here are plain.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == key) {
      const size_t eq = pair.find('=');
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

void ServeCPUProfile(ResponseWriter& w, const Request& r) {
  std::chrono::seconds duration = kDefaultCPUTime;
  if (auto seconds = QueryValue(r.target, "seconds"); seconds && !seconds->empty()) {
    int n = 0;
    const auto [end, ec] = std::from_chars(seconds->data(), seconds->data() + seconds->size(), n);
    if (ec != std::errc() || end != seconds->data() + seconds->size() || n < 1 || n > kMaxCPUSeconds) {
      return WritePlainError(w, fmt::format("seconds must be a whole number from 1 to {}", kMaxCPUSeconds), 400);
    }
    duration = std::chrono::seconds(n);
  }
  WriteProfile(w, "profile", profiling::CPUProfile(r.context, duration));
}

// One line per thread of the process: "<id> <name> <state>", from /proc/self/task.
void ServeThreads(ResponseWriter& w, const Request&) {
  std::map<long, std::string> lines;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string id = task.path().filename().string();
    std::string name = ReadSmallFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // "<id> (<comm>) <state> ...": the state follows the last ")".
    const std::string stat = ReadSmallFile(task.path() / "stat");
    const size_t close = stat.rfind(')');
    const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    lines[std::atol(id.c_str())] = fmt::format("{} {} {}", id, name, state);
  }
  if (ec) return WritePlainError(w, "could not list threads: " + ec.message(), 500);
  std::string out = fmt::format("threads: {}\n", lines.size());
  for (const auto& [id, line] : lines) out += line + "\n";
  WriteText(w, out);
}

void ServeCmdline(ResponseWriter& w, const Request&) {
  std::string args = ReadSmallFile("/proc/self/cmdline");
  if (!args.empty() && args.back() == '\0') args.pop_back();
  WriteText(w, args);
}

std::string SymbolOf(uintptr_t address) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// GET: whether symbols can be looked up. POST (or GET with a query): "0x<hex>" addresses joined
// by "+"; one line "0x<hex> <symbol>" for each address with a symbol, others left out.
void ServeSymbol(ResponseWriter& w, const Request& r) {
  std::string input;
  if (r.method == "POST") {
    auto body = ReadAtMost(r.body.get(), kMaxSymbolRequestBytes);
    if (!body) return WritePlainError(w, body.error().Message(), 413);
    input = *std::move(body);
  } else if (const size_t q = r.target.find('?'); q != std::string::npos) {
    input = r.target.substr(q + 1);
  } else {
    return WriteText(w, "num_symbols: 1\n");
  }
  std::string out;
  std::string_view rest = input;
  while (!rest.empty()) {
    const size_t plus = rest.find('+');
    std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t address = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    if (ec != std::errc() || end != word.data() + word.size()) continue;
    if (std::string name = SymbolOf(address); !name.empty()) out += fmt::format("{:#x} {}\n", address, name);
  }
  WriteText(w, out);
}

struct Page {
  std::string_view name;
  std::string_view about;
  Handler serve;
  bool needs_gperftools = false;
};

void NotRecorded(ResponseWriter& w, std::string_view what) {
  WritePlainError(w, fmt::format("{} are not recorded by this service", what), 501);
}

const std::vector<Page>& Pages() {
  static const auto* pages = new std::vector<Page>{
      {"allocs", "stacks at which the heap grew (tcmalloc)",
       [](ResponseWriter& w, const Request&) { WriteProfile(w, "allocs", profiling::HeapGrowthProfile()); }, true},
      {"block", "not recorded: blocking profiles",
       [](ResponseWriter& w, const Request&) { NotRecorded(w, "blocking profiles"); }},
      {"cmdline", "the command line, arguments separated by NUL bytes", ServeCmdline},
      {"heap", "sampled memory in use (tcmalloc; needs TCMALLOC_SAMPLE_PARAMETER)",
       [](ResponseWriter& w, const Request&) { WriteProfile(w, "heap", profiling::HeapProfile()); }, true},
      {"mutex", "not recorded: lock contention profiles",
       [](ResponseWriter& w, const Request&) { NotRecorded(w, "lock contention profiles"); }},
      {"profile", "CPU profile of ?seconds=N (default 30) (gperftools)", ServeCPUProfile, true},
      {"symbol", "symbol lookup of addresses, for pprof", ServeSymbol},
      {"threadcreate", "not recorded: thread creation stacks (the threads page lists the threads)",
       [](ResponseWriter& w, const Request&) { NotRecorded(w, "thread creation stacks"); }},
      {"threads", "the process's threads: id, name, state", ServeThreads},
      {"trace", "not recorded: execution traces",
       [](ResponseWriter& w, const Request&) { NotRecorded(w, "execution traces"); }},
  };
  return *pages;
}

void ServeIndex(ResponseWriter& w) {
  std::string out = "Profiles of this process, each at /_pprof/<name>:\n\n";
  const std::string_view missing = profiling::Unavailable();
  for (const auto& page : Pages()) {
    out += fmt::format("{:<13} {}{}\n", page.name, page.about,
                       page.needs_gperftools && !missing.empty() ? " - not available in this build" : "");
  }
  if (!missing.empty()) out += fmt::format("\nNot available in this build: {}.\n", missing);
  WriteText(w, out);
}

}  // namespace

void ServePPROF(ResponseWriter& w, const Request& r) {
  const std::string_view path = r.Path();
  if (!path.starts_with(kPrefix)) {
    w.WriteHeader(404);
    return;
  }
  const std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) return ServeIndex(w);
  for (const auto& page : Pages()) {
    if (page.name == name) return page.serve(w, r);
  }
  w.WriteHeader(404);
}

}  // namespace vexmor::httputil
