/*
 * Runs the shared driver tests against the in-memory store, then checks what is particular to it:
 * exact error texts, iterators that see live data, data that survives Close, and stores that share
 * nothing. Most tests use a bare store from NewStore; the last goes through a registry to see the
 * wrapping as well. An Error converts to true on failure, so ASSERT_FALSE around a write means
 * that it succeeded.
 */
#include "pkg/kv/mem/mem.h"

#include <gtest/gtest.h>

#include "pkg/kv/kvtest/kvtest.h"

namespace vexmor::kv::mem {
namespace {

// Each call opens a new, empty store, which keeps no reference to the temporary Driver.
VEXMOR_KV_DRIVER_TESTS(MemDriver, [](const Context& ctx) { return Driver().Open(ctx, {}); });

// Dereferences the result unchecked, since this driver's Open cannot fail.
std::shared_ptr<kv::Store> NewStore() { return *Driver().Open(context::Background(), {}); }

TEST(MemStore, ErrorTextsNameThePartitionAndKey) {
  auto s = NewStore();
  const Context ctx;
  ASSERT_FALSE(s->Set(ctx, "p", "k", "v"));
  struct Case {
    std::string name;
    Error err;
    std::string want;
    Error is;
  };
  // The calls run while this list is built, in the order written. Each must fail without effect,
  // because later cases rely on "k" still holding "v" and on "j" still being absent.
  const std::vector<Case> cases = {
      {"Get in a partition never written", s->Get(ctx, "q", "k").error(), "partition=q, key=k: not found",
       ErrKeyNotFound},
      {"SetIf none on an existing key", s->SetIf(ctx, "p", "k", "x", {}), "key=k: predicate failed",
       ErrPredicateFailed},
      {"SetIf exists on an absent key", s->SetIf(ctx, "p", "j", "x", ConditionalExists), "key=j: predicate failed",
       ErrPredicateFailed},
      {"SetIf bytes on an absent key", s->SetIf(ctx, "p", "j", "x", Predicate::Bytes("v")),
       "predicate failed: partition=p, key=j", ErrPredicateFailed},
      {"DeleteIf none on an existing key", s->DeleteIf(ctx, "p", "k", {}),
       "nil predicate: predicate failed: partition=p, key=k", ErrPredicateFailed},
      {"DeleteIf other bytes", s->DeleteIf(ctx, "p", "k", Predicate::Bytes("w")),
       "predicate failed: partition=p, key=k", ErrPredicateFailed},
  };
  for (const auto& c : cases) {
    // The text and the identity are checked separately: wrapping has to add the names without
    // hiding the error that callers match on.
    EXPECT_EQ(errors::Text(c.err), c.want) << c.name;
    EXPECT_TRUE(errors::Is(c.err, c.is)) << c.name;
  }
  EXPECT_EQ(s->Get(ctx, "p", "j").error().Message(), "partition=p, key=j: not found") << "failed writes create nothing";
}

// After "a" is returned, the iterator resumes just behind it. "b" sorts after that point and is
// found, "0" sorts before "a" and is passed over, and "c" is gone by the time the search gets
// there, which leaves "b" and "e".
TEST(MemStore, IteratorSeesWritesAheadOfItsPositionOnly) {
  auto s = NewStore();
  const Context ctx;
  for (const auto* k : {"a", "c", "e"}) ASSERT_FALSE(s->Set(ctx, "p", k, "v"));
  auto it = *s->Scan(ctx, "p", {});
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Entry()->key, "a");
  ASSERT_FALSE(s->Set(ctx, "p", "b", "new"));     // ahead: seen
  ASSERT_FALSE(s->Set(ctx, "p", "0", "behind"));  // behind: not seen
  ASSERT_FALSE(s->Delete(ctx, "p", "c"));         // deleted before reached: not seen
  std::vector<std::string> rest;
  while (it->Next()) rest.push_back(it->Entry()->key);
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "e"}));
  EXPECT_EQ(it->Entry()->key, "e") << "the last entry stays after the end";
}

TEST(MemStore, IteratorOutlivesStoreHandleAndCloseKeepsData) {
  auto s = NewStore();
  const Context ctx;
  ASSERT_FALSE(s->Set(ctx, "p", "k", "v"));
  s->Close();
  EXPECT_EQ(s->Get(ctx, "p", "k")->value, "v");
  auto it = *s->Scan(ctx, "p", {});
  // Drops the only handle outside the iterator, which must now keep the store alive by itself.
  s.reset();
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Entry()->value, "v");
}

TEST(MemStore, StoresAreIndependent) {
  // A registry and a metrics pair of the test's own leave the process-wide ones untouched.
  DriverRegistry registry(NewStoreMetrics());
  RegisterDriver(registry);
  auto a = registry.Open(context::Background(), {.type = "mem"});
  auto b = registry.Open(context::Background(), {.type = "mem"});
  ASSERT_TRUE(a && b);
  ASSERT_FALSE((*a)->Set({}, "p", "k", "v"));
  EXPECT_TRUE(errors::Is((*b)->Get({}, "p", "k").error(), ErrKeyNotFound));
  // The cast finds the wrapper only if the registry put it around the driver's store.
  EXPECT_NE(dynamic_cast<StoreMetricsWrapper*>(a->get()), nullptr) << "stores are handed out wrapped";
}

}  // namespace
}  // namespace vexmor::kv::mem
