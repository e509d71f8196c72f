#include <random>

#include "pkg/cache/cache.h"

namespace vexmor::cache {

JitterFn NewJitterFn(clock::Duration jitter) {
  if (jitter <= clock::Duration::zero()) {
    return [] { return clock::Duration::zero(); };
  }
  return [jitter] {
    // Spreading expiries needs no cryptographic randomness; one generator per thread avoids a lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<clock::Duration::rep> dist(0, jitter.count() - 1);
    return clock::Duration(dist(rng));
  };
}

}  // namespace vexmor::cache
