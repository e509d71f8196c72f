/*
 * Records CPU, sampled heap and heap growth profiles of the running process through gperftools or,
 * when VEXMOR_GPERFTOOLS is not defined, compiles the same functions so that they fail with
 * ErrUnavailable. The CPU profiler writes to a named file, so a recording passes through a
 * temporary file that is read back into a string, while the two heap profiles arrive from the
 * allocator as strings. A static mutex in CPUProfile admits one recording at a time; the heap
 * calls do not take it.
 */
#include "platform/profiling/profiling.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#ifdef VEXMOR_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace vexmor::profiling {

#ifdef VEXMOR_GPERFTOOLS

std::string_view Unavailable() { return ""; }

namespace {

// A file of our own for the profiler to write into, removed when done.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vexmor-cpu-profile-XXXXXX";
    // mkstemp overwrites the X's in place, so path_ holds the real name afterwards. On failure it
    // returns -1, which ok() reports.
    fd_ = ::mkstemp(path_.data());
  }
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  Result<std::string> Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    if (!in && !in.eof()) return Fail(errors::Errorf("read CPU profile {}", path_));
    return out.str();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

Result<std::string> CPUProfile(const Context& ctx, std::chrono::seconds duration) {
  static std::mutex mu;
  // A second caller fails at once instead of queueing for the rest of the first recording.
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(ErrBusy);
  TempFile file;
  if (!file.ok()) return Fail(errors::New("could not create a file for the CPU profile"));
  // Fails when the profiler already runs, started from outside through CPUPROFILE.
  if (ProfilerStart(file.path().c_str()) == 0) return Fail(ErrBusy);
  const bool ended = ctx.WaitFor(duration);
  // Stopping flushes the samples to the file, so it must come before Read. It also runs when ctx
  // ended early; otherwise the profiler would stay on and the next call would get ErrBusy.
  ProfilerStop();
  if (ended) return Fail(ctx.Err());
  return file.Read();
}

Result<std::string> HeapProfile() {
  const char* rate = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  // atoll gives 0 for text that is not a number, so such a setting counts as off.
  if (rate == nullptr || std::atoll(rate) <= 0) {
    return Fail(errors::WithCauses(
        "heap sampling is off: start the service with TCMALLOC_SAMPLE_PARAMETER set to the bytes between "
        "samples (e.g. 524288) to record heap profiles",
        {ErrUnavailable}));
  }
  std::string out;
  MallocExtension::instance()->GetHeapSample(&out);
  return out;
}

Result<std::string> HeapGrowthProfile() {
  std::string out;
  MallocExtension::instance()->GetHeapGrowthStacks(&out);
  return out;
}

#else

std::string_view Unavailable() {
  return "this build runs under the address sanitizer, which cannot share the process with gperftools; "
         "use a build without sanitizers";
}

namespace {
Error NotLinked(std::string_view what) {
  return errors::WithCauses(fmt::format("{} profiles are not available: {}", what, Unavailable()), {ErrUnavailable});
}
}  // namespace

Result<std::string> CPUProfile(const Context&, std::chrono::seconds) { return Fail(NotLinked("CPU")); }
Result<std::string> HeapProfile() { return Fail(NotLinked("heap")); }
Result<std::string> HeapGrowthProfile() { return Fail(NotLinked("heap growth")); }

#endif

}  // namespace vexmor::profiling
