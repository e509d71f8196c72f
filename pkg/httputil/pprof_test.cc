#include "pkg/httputil/pprof.h"

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexmor::httputil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer final : ResponseWriter {
  Headers headers;
  int status = 0;
  std::string body;
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<size_t> Write(std::string_view bytes) override {
    WriteHeader(200);
    body += bytes;
    return bytes.size();
  }
  std::string ContentType() const { return std::string(HeaderValue(headers, "Content-Type").value_or("")); }
};

Answer Get(std::string target, std::string method = "GET", std::string body = "") {
  Request r{.method = std::move(method),
            .target = std::move(target),
            .context = context::Background(),
            .body = StringBody(std::move(body))};
  Answer a;
  ServePPROF(a, r);
  return a;
}

constexpr bool kSanitized =
#ifdef __SANITIZE_ADDRESS__
    true;
#else
    false;
#endif

TEST(ServePPROF, IndexNamesEveryProfileAndUnknownNamesAre404WithoutBody) {
  Answer index = Get("/_pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.ContentType(), "text/plain; charset=utf-8");
  for (const char* name :
       {"allocs", "block", "cmdline", "heap", "mutex", "profile", "symbol", "threadcreate", "threads", "trace"}) {
    EXPECT_THAT(index.body, HasSubstr(fmt::format("\n{} ", name))) << index.body;
  }
  EXPECT_EQ(index.body.find("not available in this build") != std::string::npos, kSanitized) << index.body;

  for (const char* target : {"/_pprof/nothing", "/_pprof/heap/x", "/_pprof/Heap", "/_pprof//", "/_pprof/goroutine"}) {
    Answer a = Get(target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "") << target;
  }
}

TEST(ServePPROF, ProcessPages) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream cmdline;
  cmdline << in.rdbuf();
  std::string want = cmdline.str();
  want.pop_back();  // the NUL after the last argument
  EXPECT_EQ(Get("/_pprof/cmdline").body, want);

  Answer threads = Get("/_pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_THAT(threads.body, StartsWith("threads: "));
  // The main thread's id is the process id; its state is running while it serves this.
  EXPECT_THAT(threads.body, HasSubstr(fmt::format("\n{} httputil_test R\n", ::getpid())));
}

TEST(ServePPROF, SymbolLookupAsPprofAsksForIt) {
  EXPECT_EQ(Get("/_pprof/symbol").body, "num_symbols: 1\n");
  const auto address = reinterpret_cast<uintptr_t>(&::dladdr);
  const std::string want = fmt::format("{:#x} dladdr\n", address);
  // Unknown addresses and words that are not addresses are left out.
  EXPECT_EQ(Get("/_pprof/symbol", "POST", fmt::format("0x1+{:#x}+0xzz", address)).body, want);
  EXPECT_EQ(Get(fmt::format("/_pprof/symbol?{:#x}", address)).body, want);
}

TEST(ServePPROF, ProfilesOrWhyNot) {
  for (const char* name : {"block", "mutex", "threadcreate", "trace"}) {
    Answer a = Get(fmt::format("/_pprof/{}", name));
    EXPECT_EQ(a.status, 501) << name;
    EXPECT_THAT(a.body, HasSubstr("not recorded by this service")) << name;
  }
  for (const char* target : {"/_pprof/profile?seconds=0", "/_pprof/profile?seconds=301", "/_pprof/profile?seconds=x"}) {
    Answer a = Get(target);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.body, "seconds must be a whole number from 1 to 300\n") << target;
  }
  Answer cpu = Get("/_pprof/profile?seconds=1");
  Answer allocs = Get("/_pprof/allocs");
  Answer heap = Get("/_pprof/heap");
  if (kSanitized) {
    // The test build runs under the address sanitizer: each answer says why there is no profile.
    for (const Answer* a : {&cpu, &allocs, &heap}) {
      EXPECT_EQ(a->status, 501);
      EXPECT_THAT(a->body, HasSubstr("not available: this build runs under the address sanitizer"));
    }
    return;
  }
  EXPECT_EQ(cpu.status, 200) << cpu.body;
  EXPECT_EQ(cpu.ContentType(), "application/octet-stream");
  EXPECT_EQ(HeaderValue(cpu.headers, "Content-Disposition").value_or(""), "attachment; filename=\"profile\"");
  EXPECT_EQ(allocs.status, 200) << allocs.body;
  EXPECT_THAT(allocs.body, StartsWith("heap profile: "));
  // Heap sampling is on only when the process was started with it.
  EXPECT_TRUE(heap.status == 200 ||
              (heap.status == 501 && heap.body.find("TCMALLOC_SAMPLE_PARAMETER") != std::string::npos))
      << heap.status << " " << heap.body;
}

}  // namespace
}  // namespace vexmor::httputil
