#pragma once
// The conformance suite that every key-value driver runs: the argument checks and their bare error
// values, the Get/Set/SetIf/DeleteIf/Delete rules, the iterator protocol, SeekGE, prefix scans and
// a real race between conditional writers. Written once; a driver's test adds it with one line:
//
//   VEXMOR_KV_DRIVER_TESTS(MemDriver, [](const Context& ctx) { return OpenMyStore(ctx); });
//
// Each test gets a store from the factory and works in partitions of its own, so drivers backed by
// a shared server can reuse one database. A factory that fails with ErrSkipDriver (wrapped, to say
// why, e.g. "set KV_POSTGRES_URL; start it with scripts/...") skips the suite's tests.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/kv/store.h"

namespace vexmor::kv::kvtest {

inline const Error ErrSkipDriver = errors::New("driver unavailable");

using StoreFactory = std::function<Result<std::shared_ptr<Store>>(const Context& ctx)>;

// Where drivers may legitimately differ.
struct DriverOptions {
  // Get's predicate is the value's own bytes (every driver but Cosmos DB, whose predicate is the
  // document's ETag).
  bool predicate_is_value = true;
  // Err() after Close() is ErrClosedEntries even after a clean end (the Redis iterator keeps an
  // earlier error, but after a clean end it reports ErrClosedEntries too).
  bool closed_iterator_reports_closed = true;
  // A key sorts right before its extensions ("a" < "a\0" < "ab"); Cosmos DB orders by the encoded
  // key text, which differs for such keys.
  bool bytewise_prefix_order = true;
  // Entries written for the long-scan test; above the default page size of paging drivers.
  int long_scan_entries = 2500;
  // Rounds of the conditional-write race.
  int race_rounds = 50;
};

// Registers the suite's tests as the GoogleTest suite `suite`. Returns true, so that it can
// initialise a namespace-scope constant in the driver's test file.
bool RegisterDriverTests(const std::string& suite, StoreFactory factory, DriverOptions options = {});

// Calls every operation of store once (a Get, Set, SetIf, Delete and Scan of partition "p"): each
// must fail, and within limit, as they must against a peer that never answers.
void ExpectEveryCallFailsWithin(Store& store, std::chrono::milliseconds limit);

}  // namespace vexmor::kv::kvtest

#define VEXMOR_KV_DRIVER_TESTS(suite, ...)                            \
  [[maybe_unused]] static const bool vexmor_kv_driver_tests_##suite = \
      ::vexmor::kv::kvtest::RegisterDriverTests(#suite, __VA_ARGS__)
