#pragma once
// Profiles of the running process from gperftools: CPU samples from its profiler, and the sampled
// heap and the heap's growth from tcmalloc. Linked only into builds without sanitizers, whose
// allocator and signal handling would clash with them; there every profile fails with
// ErrUnavailable and a text that says why.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::profiling {

// The profile cannot be made by this build or with the process's settings; the error's text says
// why and, where there is one, what to do about it.
inline const Error ErrUnavailable = errors::New("profile not available");
// Another CPU profile is being recorded: the profiler serves one at a time.
inline const Error ErrBusy = errors::New("a CPU profile is already being recorded");

// Empty when gperftools is linked into this build; otherwise why not.
std::string_view Unavailable();

// Records CPU samples of every thread for duration, or until ctx ends (then the call fails with
// the context's error), in gperftools' CPU profile format.
Result<std::string> CPUProfile(const Context& ctx, std::chrono::seconds duration);
// tcmalloc's sample of the memory in use, in the heap profile text format. Sampling is off unless
// the process started with TCMALLOC_SAMPLE_PARAMETER set (bytes between samples, e.g. 524288).
Result<std::string> HeapProfile();
// The call stacks at which tcmalloc grew the heap, in the same format; always recorded.
Result<std::string> HeapGrowthProfile();

}  // namespace vexmor::profiling
