/*
 * Registers one common set of behaviour tests for any store driver with GoogleTest, under a suite
 * name the caller picks. `RegisterDriverTests` creates a test for each row of `Cases`; when it
 * runs, `DriverTest` opens a store through the caller's factory, puts it in a `Harness` with a
 * fresh id, runs the row's function and closes the store. The functions reach the driver only
 * through the `Store` interface and `ScanPrefix`, and `DriverOptions` switches off expectations
 * that a driver does not share. Registration has to happen before the tests are run.
 * `ExpectEveryCallFailsWithin` stands apart, for tests of a store that cannot work.
 */
#include "pkg/kv/kvtest/kvtest.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/kv/prefix_iterator.h"
#include "test/peer/peer.h"

namespace vexmor::kv::kvtest {

namespace {

using KV = std::pair<std::string, std::string>;
using KVs = std::vector<KV>;

// What one test works with: a store, a context and partitions no other test uses.
struct Harness {
  // Handed to the factory and then to the store calls of the test, so opening and use share one
  // context.
  Context ctx;
  std::shared_ptr<Store> store;
  DriverOptions options;
  // Prefix of the partition names. It keeps tests apart even when they run against the same
  // database.
  std::string id;

  // The same name gives the same partition within a test, so a test can refer to it again without
  // keeping the string.
  std::string Partition(std::string_view name = "p") const { return id + "-" + std::string(name); }

  // Stops at the first failed write. The assertion leaves only this function, so the calling test
  // carries on and its later expectations may fail as well.
  void Put(std::string_view partition, const KVs& entries) const {
    for (const auto& [k, v] : entries) ASSERT_FALSE(store->Set(ctx, partition, k, v)) << k;
  }

  // An empty start means the beginning of the partition, and batch 0 leaves the size to the
  // driver. Returns null after recording the failure, so callers check before they use it.
  std::unique_ptr<EntriesIterator> Scan(std::string_view partition, std::string start = {}, int64_t batch = 0) const {
    auto iter = store->Scan(ctx, partition, ScanOptions{.key_start = std::move(start), .batch_size = batch});
    EXPECT_TRUE(iter) << iter.error().Message();
    return iter ? *std::move(iter) : nullptr;
  }

  // Reads `limit` entries (all when negative); the iteration must not fail.
  static KVs Drain(EntriesIterator& it, int limit = -1) {
    KVs out;
    // The limit is tested before `Next`, so Drain(it, 1) leaves the iterator on the entry it read
    // and a later call goes on with the following one. A negative limit counts away from zero and
    // never stops the loop in practice.
    while (limit-- != 0 && it.Next()) {
      const Entry* e = it.Entry();
      EXPECT_NE(e, nullptr);
      if (e == nullptr) break;
      // Copied at once, so the result does not depend on how long the entry stays valid as the
      // iterator moves on.
      out.emplace_back(e->key, e->value);
    }
    return out;
  }

  // `Err` is read before `Close`, because a closed iterator may report `ErrClosedEntries` and hide
  // how the scan itself ended.
  KVs ScanAll(std::string_view partition, std::string start = {}, int64_t batch = 0) const {
    auto it = Scan(partition, std::move(start), batch);
    if (!it) return {};
    KVs out = Drain(*it);
    EXPECT_FALSE(it->Err()) << it->Err().Message();
    it->Close();
    return out;
  }

  // The stored value, or nullopt when the key is absent.
  std::optional<std::string> Value(std::string_view partition, std::string_view key) const {
    auto got = store->Get(ctx, partition, key);
    if (!got) {
      // Any error other than not-found fails the test here, though the caller still receives
      // nullopt.
      EXPECT_TRUE(errors::Is(got.error(), ErrKeyNotFound)) << got.error().Message();
      return std::nullopt;
    }
    return got->value;
  }

  // The key has to exist. After a failed Get the result is the default predicate, which for
  // `SetIf` means that the key must be absent.
  Predicate PredicateOf(std::string_view partition, std::string_view key) const {
    auto got = store->Get(ctx, partition, key);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? got->predicate : Predicate();
  }
};

using Case = void (*)(Harness&);

// Pins the order of the argument checks: partition, then key, then value. Rows with several
// arguments missing show which error wins; Set with nothing at all must name the partition.
void ArgumentChecksReturnBareErrors(Harness& h) {
  const std::string p = h.Partition();
  const Predicate exists = ConditionalExists;
  struct Check {
    std::string name;
    std::function<Error()> call;
    Error want;
  };
  auto& s = *h.store;
  const auto& ctx = h.ctx;
  const std::vector<Check> checks = {
      {"Get no partition, no key", [&] { return s.Get(ctx, "", "").error(); }, ErrMissingPartitionKey},
      {"Get no partition", [&] { return s.Get(ctx, "", "k").error(); }, ErrMissingPartitionKey},
      {"Get no key", [&] { return s.Get(ctx, p, "").error(); }, ErrMissingKey},
      {"Set no partition, no key, no value", [&] { return s.Set(ctx, "", "", std::nullopt); }, ErrMissingPartitionKey},
      {"Set no key, no value", [&] { return s.Set(ctx, p, "", std::nullopt); }, ErrMissingKey},
      {"Set no value", [&] { return s.Set(ctx, p, "k", std::nullopt); }, ErrMissingValue},
      {"SetIf no partition", [&] { return s.SetIf(ctx, "", "k", "v", {}); }, ErrMissingPartitionKey},
      {"SetIf no key, no value", [&] { return s.SetIf(ctx, p, "", std::nullopt, exists); }, ErrMissingKey},
      {"SetIf no value", [&] { return s.SetIf(ctx, p, "k", std::nullopt, {}); }, ErrMissingValue},
      {"Delete no partition, no key", [&] { return s.Delete(ctx, "", ""); }, ErrMissingPartitionKey},
      {"Delete no key", [&] { return s.Delete(ctx, p, ""); }, ErrMissingKey},
      {"DeleteIf no partition", [&] { return s.DeleteIf(ctx, "", "k", exists); }, ErrMissingPartitionKey},
      {"DeleteIf no key", [&] { return s.DeleteIf(ctx, p, "", exists); }, ErrMissingKey},
      {"Scan no partition", [&] { return s.Scan(ctx, "", {}).error(); }, ErrMissingPartitionKey},
  };
  for (const auto& c : checks) {
    const Error err = c.call();
    // `SameAs` and not `errors::Is`: an error wrapped in further context would pass the latter,
    // but the sentinel itself is wanted.
    EXPECT_TRUE(err.SameAs(c.want)) << c.name << ": got \"" << errors::Text(err) << "\", want bare \""
                                    << c.want.Message() << "\"";
  }
  // The refused writes that named a real partition must have left nothing in it.
  EXPECT_EQ(h.ScanAll(p), KVs{});
}

void GetOfAbsentKeyIsNotFound(Harness& h) {
  const std::string p = h.Partition();
  // Two ways to be absent: a partition that was never written, and one that holds a different key.
  // Both must give the same error, not an empty value.
  for (const auto& [partition, key] : std::vector<KV>{{h.Partition("never-written"), "k"}, {p, "absent"}}) {
    if (partition == p) h.Put(p, {{"present", "v"}});
    auto got = h.store->Get(h.ctx, partition, key);
    ASSERT_FALSE(got) << partition;
    EXPECT_TRUE(errors::Is(got.error(), ErrKeyNotFound)) << got.error().Message();
  }
}

void SetCreatesAndReplacesBinarySafe(Harness& h) {
  const std::string p = h.Partition();
  // The length is given because the literal holds a NUL, at which a plain conversion would stop.
  // The byte 0xff is not valid UTF-8, so a driver that treats keys as text fails here.
  const std::string key("k\0\xff", 3);
  const std::string value("\0v\xfe", 3);
  ASSERT_FALSE(h.store->Set(h.ctx, p, key, value));
  EXPECT_EQ(h.Value(p, key), value);
  ASSERT_FALSE(h.store->Set(h.ctx, p, key, "second"));
  EXPECT_EQ(h.Value(p, key), "second");
  // Only for drivers whose predicate is the stored value itself; others may hand out some version
  // mark.
  if (h.options.predicate_is_value) {
    EXPECT_EQ(h.PredicateOf(p, key), Predicate::Bytes("second"));
  }
}

// An empty value is not a missing one: Set refuses nullopt but must store "".
void EmptyValueIsStoredAndUsableAsPredicate(Harness& h) {
  const std::string p = h.Partition();
  ASSERT_FALSE(h.store->Set(h.ctx, p, "empty", ""));
  auto got = h.store->Get(h.ctx, p, "empty");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->value, "");
  if (h.options.predicate_is_value) {
    EXPECT_EQ(got->predicate, Predicate::Bytes(""));
  }
  // Works only if the driver tells a predicate made from an empty value from no predicate at all.
  // The latter demands an absent key and would fail here.
  EXPECT_FALSE(h.store->SetIf(h.ctx, p, "empty", "filled", got->predicate));
  EXPECT_EQ(h.Value(p, "empty"), "filled");
  EXPECT_EQ(h.ScanAll(p), (KVs{{"empty", "filled"}}));
}

// How a test case builds its predicate from the stored state.
enum class PredicateKind { kNone, kExists, kFromGet, kLiteralSame, kLiteralOther, kLiteralEmpty };

// Must run after the row's entries are written, since `kFromGet` reads "k" and records a failure
// if it is absent.
Predicate MakePredicate(Harness& h, std::string_view p, PredicateKind kind) {
  switch (kind) {
    // The default predicate holds for `SetIf` only while the key is absent, and never for
    // `DeleteIf`.
    case PredicateKind::kNone: return {};
    case PredicateKind::kExists: return ConditionalExists;
    case PredicateKind::kFromGet: return h.PredicateOf(p, "k");
    // Matches the "old" that the conditional test stores; the other literals are chosen to differ
    // from it.
    case PredicateKind::kLiteralSame: return Predicate::Bytes("old");
    case PredicateKind::kLiteralOther: return Predicate::Bytes("other");
    case PredicateKind::kLiteralEmpty: return Predicate::Bytes("");
  }
  // Not reached for the listed kinds; it gives the function a result after the switch.
  return {};
}

// These kinds compare with bytes the test made up, which has a meaning only where the predicate is
// the value.
bool IsLiteral(PredicateKind kind) {
  return kind == PredicateKind::kLiteralSame || kind == PredicateKind::kLiteralOther ||
         kind == PredicateKind::kLiteralEmpty;
}

// One row: the state of "k" before the call, how the predicate is made, and whether SetIf and
// DeleteIf find it holding.
struct ConditionalCase {
  std::string name;
  bool present;  // "k" holds "old" before the call
  PredicateKind predicate;
  bool set_if_holds;
  bool delete_if_holds;
};

// Runs each row once with `SetIf` and once with `DeleteIf`, in a partition of its own so that one
// call cannot prepare the state for the next. With literal predicates the nine rows make 18 calls,
// cond-0 to cond-17; without them five rows make 10.
void ConditionalWritesFollowThePredicateTable(Harness& h) {
  using K = PredicateKind;
  // "none" is the row where the two calls part ways: on an absent key `SetIf` creates it, while
  // `DeleteIf` has nothing to delete and fails. Empty bytes on an absent key must fail too, as a
  // missing key is not an empty value.
  const std::vector<ConditionalCase> cases = {
      {"none, absent", false, K::kNone, true, false},
      {"none, present", true, K::kNone, false, false},
      {"exists, absent", false, K::kExists, false, false},
      {"exists, present", true, K::kExists, true, true},
      {"from Get, present", true, K::kFromGet, true, true},
      {"same bytes, present", true, K::kLiteralSame, true, true},
      {"other bytes, present", true, K::kLiteralOther, false, false},
      {"bytes, absent", false, K::kLiteralSame, false, false},
      {"empty bytes, absent", false, K::kLiteralEmpty, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (IsLiteral(c.predicate) && !h.options.predicate_is_value) continue;
    for (bool set_if : {true, false}) {
      const std::string name = (set_if ? "SetIf " : "DeleteIf ") + c.name;
      const std::string p = h.Partition("cond-" + std::to_string(n++));
      // The neighbour shows whether a conditional write touches more than its own key.
      if (c.present) h.Put(p, {{"k", "old"}, {"neighbour", "n"}});
      const Predicate pred = MakePredicate(h, p, c.predicate);
      const Error err = set_if ? h.store->SetIf(h.ctx, p, "k", "new", pred) : h.store->DeleteIf(h.ctx, p, "k", pred);
      const std::optional<std::string> before = c.present ? std::optional<std::string>("old") : std::nullopt;
      if (set_if ? c.set_if_holds : c.delete_if_holds) {
        EXPECT_FALSE(err) << name << ": " << err.Message();
        // After a `DeleteIf` that held, the key must be gone, so nullopt is the wanted value.
        EXPECT_EQ(h.Value(p, "k"), set_if ? std::optional<std::string>("new") : std::nullopt) << name;
      } else {
        EXPECT_TRUE(errors::Is(err, ErrPredicateFailed)) << name << ": " << errors::Text(err);
        // Reads the key back, because a driver could report the failure and still have written.
        EXPECT_EQ(h.Value(p, "k"), before) << name << ": a failed condition changes nothing";
      }
      if (c.present) {
        EXPECT_EQ(h.Value(p, "neighbour"), "n") << name;
      }
    }
  }
}

// Deleting is idempotent: an unknown partition, an unknown key and a second delete of "a" all
// succeed. The final scan shows that "b" was left alone.
void DeleteRemovesAndToleratesAbsentKeys(Harness& h) {
  const std::string p = h.Partition();
  EXPECT_FALSE(h.store->Delete(h.ctx, h.Partition("never-written"), "k"));
  h.Put(p, {{"a", "1"}, {"b", "2"}});
  EXPECT_FALSE(h.store->Delete(h.ctx, p, "absent"));
  EXPECT_FALSE(h.store->Delete(h.ctx, p, "a"));
  EXPECT_EQ(h.Value(p, "a"), std::nullopt);
  EXPECT_FALSE(h.store->Delete(h.ctx, p, "a"));
  EXPECT_EQ(h.ScanAll(p), (KVs{{"b", "2"}}));
}

// The predicate is taken at "v1" and used after "v2" was written. Since the value has changed too,
// it must fail both for drivers that compare values and for those that compare versions.
void StalePredicateFails(Harness& h) {
  const std::string p = h.Partition();
  h.Put(p, {{"k", "v1"}});
  const Predicate seen = h.PredicateOf(p, "k");
  h.Put(p, {{"k", "v2"}});
  EXPECT_TRUE(errors::Is(h.store->SetIf(h.ctx, p, "k", "v3", seen), ErrPredicateFailed));
  EXPECT_TRUE(errors::Is(h.store->DeleteIf(h.ctx, p, "k", seen), ErrPredicateFailed));
  EXPECT_EQ(h.Value(p, "k"), "v2");
  // A read-modify-write with the fresh predicate goes through.
  EXPECT_FALSE(h.store->SetIf(h.ctx, p, "k", "v3", h.PredicateOf(p, "k")));
  EXPECT_EQ(h.Value(p, "k"), "v3");
}

// Order is by unsigned bytes: "b\x7f" comes before "b\x80", and "\xff" comes last. Comparing
// signed chars would move the high bytes to the front.
void ScanReturnsOnePartitionInOrderFromStart(Harness& h) {
  const std::string p = h.Partition("scan");
  KVs sorted = {{"a", "1"}, {"ab", "3"}, {"b", "4"}, {"b\x7f", "5"}, {"b\x80", "6"}, {"\xff", "7"}};
  // "a\0" belongs between "a" and "ab", hence position 1. It is left out for drivers that do not
  // order a key and its extensions bytewise.
  if (h.options.bytewise_prefix_order) sorted.insert(sorted.begin() + 1, {std::string("a\0", 2), "2"});
  KVs shuffled = sorted;
  // Written in reverse, so a driver that returns entries in the order of insertion fails.
  std::reverse(shuffled.begin(), shuffled.end());
  h.Put(p, shuffled);
  // This partition's name begins with that of the first, so a driver that matches partitions by
  // prefix alone would mix the two.
  h.Put(h.Partition("scan-other"), {{"a", "x"}, {"c", "y"}});

  EXPECT_EQ(h.ScanAll(p), sorted);
  // Counted from the end because the optional "a\0" shifts positions at the front. The last four
  // are "b", "b\x7f", "b\x80" and "\xff"; the last five add "ab", the first key after "aa".
  const KVs from_b(sorted.end() - 4, sorted.end());
  EXPECT_EQ(h.ScanAll(p, "b"), from_b) << "start is inclusive";
  EXPECT_EQ(h.ScanAll(p, "aa"), KVs(sorted.end() - 5, sorted.end())) << "start between keys";
  EXPECT_EQ(h.ScanAll(p, "\xff\xff"), KVs{}) << "start past the last key";
}

// A scan that finds nothing is not an error, whether the partition is unknown or the start lies
// past its last key. `Entry` stays null in both.
void EmptyIterations(Harness& h) {
  for (const auto& [partition, start] : std::vector<KV>{{h.Partition("never-written"), ""}, {h.Partition(), "z"}}) {
    if (start == "z") h.Put(partition, {{"a", "1"}});
    auto it = h.Scan(partition, start);
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(it->Next()) << partition;
    EXPECT_FALSE(it->Err()) << it->Err().Message();
    EXPECT_EQ(it->Entry(), nullptr);
  }
}

// `SeekGE` only sets the position; `Next` must follow to load the entry. From "a" the iterator
// jumps to "d", back to "b", runs off the end and is then brought back by another seek. Small
// batches are tried because a driver may hold some entries already fetched, which a seek must not
// return by mistake.
void IteratorSeeksBothWaysAndRevives(Harness& h) {
  const std::string p = h.Partition();
  h.Put(p, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
  for (int64_t batch : {0, 1, 2}) {
    auto it = h.Scan(p, "", batch);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(Harness::Drain(*it, 1), (KVs{{"a", "1"}})) << batch;
    it->SeekGE("cc");
    EXPECT_EQ(Harness::Drain(*it, 1), (KVs{{"d", "4"}})) << "forward, batch " << batch;
    it->SeekGE("b");
    EXPECT_EQ(Harness::Drain(*it, 2), (KVs{{"b", "2"}, {"c", "3"}})) << "backward, batch " << batch;
    // No seek comes before this: the iteration goes on after "c", where the limited read stopped.
    EXPECT_EQ(Harness::Drain(*it), (KVs{{"d", "4"}, {"e", "5"}})) << batch;
    EXPECT_FALSE(it->Next());
    EXPECT_FALSE(it->Err());
    it->SeekGE("e");
    EXPECT_EQ(Harness::Drain(*it), (KVs{{"e", "5"}})) << "revived after the end, batch " << batch;
    it->SeekGE("zz");
    EXPECT_FALSE(it->Next()) << "seek past the end";
    EXPECT_FALSE(it->Err());
    it->Close();
  }
}

// Closing is final, unlike reaching the end, after which a seek revives the iterator.
void ClosedIteratorStaysClosed(Harness& h) {
  const std::string p = h.Partition();
  h.Put(p, {{"a", "1"}, {"b", "2"}});
  auto it = h.Scan(p);
  ASSERT_NE(it, nullptr);
  ASSERT_TRUE(it->Next());
  it->Close();
  EXPECT_FALSE(it->Next());
  // Some drivers just stop without saying why, so the error is expected only where the options
  // promise it.
  if (h.options.closed_iterator_reports_closed) {
    EXPECT_TRUE(errors::Is(it->Err(), ErrClosedEntries));
  }
  it->SeekGE("a");
  EXPECT_FALSE(it->Next()) << "SeekGE does not reopen a closed iterator";
  if (h.options.closed_iterator_reports_closed) {
    EXPECT_TRUE(errors::Is(it->Err(), ErrClosedEntries));
  }
}

// The batch size is a matter of fetching, never of the result. With seven entries, 1 and 7 divide
// evenly, 2 and 3 leave a short last batch and 100 is never filled. Starting at "k5" leaves two
// entries, which 2 fits exactly.
void BatchSizesDoNotChangeResults(Harness& h) {
  const std::string p = h.Partition();
  KVs all;
  for (int i = 0; i < 7; ++i) all.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
  h.Put(p, all);
  for (int64_t batch : {0, 1, 2, 3, 7, 100}) {
    EXPECT_EQ(h.ScanAll(p, "", batch), all) << "batch " << batch;
    EXPECT_EQ(h.ScanAll(p, "k5", batch), KVs(all.begin() + 5, all.end())) << "batch " << batch;
  }
}

void LongScanCrossesPages(Harness& h) {
  const std::string p = h.Partition();
  KVs all;
  for (int i = 0; i < h.options.long_scan_entries; ++i) {
    // Zero padding makes byte order equal to numeric order; without it "key-10" would sort before
    // "key-2" and the comparison would fail. Six digits suffice for up to a million entries.
    all.emplace_back(fmt::format("key-{:06d}", i), std::to_string(i));
  }
  h.Put(p, all);
  EXPECT_EQ(h.ScanAll(p), all);
}

// An empty `after` means none was given. A failed scan records the failure and returns no entries,
// so a row that expects none still fails the test.
KVs PrefixScan(Harness& h, std::string_view p, std::string_view prefix, std::string_view after) {
  auto it = ScanPrefix(h.ctx, *h.store, p, prefix, after);
  EXPECT_TRUE(it) << it.error().Message();
  if (!it) return {};
  KVs out = Harness::Drain(**it);
  EXPECT_FALSE((*it)->Err());
  return out;
}

// The scan starts at the later of `prefix` and `after`, and `after` is inclusive: "b2" returns
// itself and "b3". "b25" lies between keys and starts at "b3", "a" comes before the prefix and
// changes nothing, and "c" is past it and leaves nothing. An empty prefix covers the whole
// partition.
void ScanPrefixStartsAtPrefixOrAfter(Harness& h) {
  const std::string p = h.Partition();
  h.Put(p, {{"a1", ""}, {"b", ""}, {"b1", ""}, {"b2", ""}, {"b3", ""}, {"c1", ""}});
  const KVs b_all = {{"b", ""}, {"b1", ""}, {"b2", ""}, {"b3", ""}};
  struct Case {
    std::string prefix, after;
    KVs want;
  };
  const std::vector<Case> cases = {
      {"b", "", b_all},
      {"b", "a", b_all},
      {"b", "b", b_all},
      {"b", "b2", {{"b2", ""}, {"b3", ""}}},
      {"b", "b25", {{"b3", ""}}},
      {"b", "c", {}},
      {"z", "", {}},
      {"", "", {{"a1", ""}, {"b", ""}, {"b1", ""}, {"b2", ""}, {"b3", ""}, {"c1", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixScan(h, p, c.prefix, c.after), c.want) << c.prefix << "/" << c.after;

  auto it = ScanPrefix(h.ctx, *h.store, p, "b", "b3");
  ASSERT_TRUE(it);
  auto& iter = **it;
  EXPECT_EQ(Harness::Drain(iter), (KVs{{"b3", ""}}));
  // "c1" still follows in the partition, so the wrapper must hide the entry that ended the scan.
  EXPECT_EQ(iter.Entry(), nullptr) << "no entry once the prefix is left";
  iter.SeekGE("b1");
  EXPECT_EQ(Harness::Drain(iter), (KVs{{"b1", ""}, {"b2", ""}, {"b3", ""}})) << "SeekGE revives";
  EXPECT_FALSE(iter.Err());
}

// Two writers read the same version and race their conditional writes: exactly one wins, the
// other sees ErrPredicateFailed, every round.
void ConditionalWritersRace(Harness& h) {
  const std::string p = h.Partition();
  for (bool create : {true, false}) {
    for (int round = 0; round < h.options.race_rounds; ++round) {
      const std::string key = fmt::format("{}-{}", create ? "create" : "update", round);
      if (!create) h.Put(p, {{key, "v0"}});
      // Makes both writers finish reading before either writes. Otherwise the second could read
      // the first one's result and rightly win as well.
      std::barrier sync(2);
      Error results[2];
      {
        // The inner scope joins the threads at its end, so `results` is complete before it is
        // read. Each writer stores only in its own element.
        std::vector<std::jthread> writers;
        for (int w = 0; w < 2; ++w) {
          writers.emplace_back([&, w] {
            // In a create round this stays the default predicate, so both writers demand an absent
            // key.
            Predicate seen;
            if (!create) {
              auto got = h.store->Get(h.ctx, p, key);
              // A failed Get does not return early: the thread must still arrive at the barrier,
              // or the other would wait forever.
              if (got) seen = got->predicate;
            }
            sync.arrive_and_wait();
            results[w] = h.store->SetIf(h.ctx, p, key, "writer" + std::to_string(w), seen);
          });
        }
      }
      // An error converts to true when set, so a null one marks a winner.
      const int winners = (results[0] ? 0 : 1) + (results[1] ? 0 : 1);
      ASSERT_EQ(winners, 1) << key << ": " << errors::Text(results[0]) << " / " << errors::Text(results[1]);
      const int loser = results[0] ? 0 : 1;
      EXPECT_TRUE(errors::Is(results[loser], ErrPredicateFailed)) << results[loser].Message();
      // The loser must not have overwritten the winner's value, even though its error is the right
      // one.
      EXPECT_EQ(h.Value(p, key), "writer" + std::to_string(1 - loser));
    }
  }
}

// A static inside the function is built on first use, so the table is ready even if a driver's
// test file registers its suite during static initialisation. A new test has to be added here to
// run.
const std::vector<std::pair<const char*, Case>>& Cases() {
  static const std::vector<std::pair<const char*, Case>> cases = {
      {"ArgumentChecksReturnBareErrors", ArgumentChecksReturnBareErrors},
      {"GetOfAbsentKeyIsNotFound", GetOfAbsentKeyIsNotFound},
      {"SetCreatesAndReplacesBinarySafe", SetCreatesAndReplacesBinarySafe},
      {"EmptyValueIsStoredAndUsableAsPredicate", EmptyValueIsStoredAndUsableAsPredicate},
      {"ConditionalWritesFollowThePredicateTable", ConditionalWritesFollowThePredicateTable},
      {"DeleteRemovesAndToleratesAbsentKeys", DeleteRemovesAndToleratesAbsentKeys},
      {"StalePredicateFails", StalePredicateFails},
      {"ScanReturnsOnePartitionInOrderFromStart", ScanReturnsOnePartitionInOrderFromStart},
      {"EmptyIterations", EmptyIterations},
      {"IteratorSeeksBothWaysAndRevives", IteratorSeeksBothWaysAndRevives},
      {"ClosedIteratorStaysClosed", ClosedIteratorStaysClosed},
      {"BatchSizesDoNotChangeResults", BatchSizesDoNotChangeResults},
      {"LongScanCrossesPages", LongScanCrossesPages},
      {"ScanPrefixStartsAtPrefixOrAfter", ScanPrefixStartsAtPrefixOrAfter},
      {"ConditionalWritersRace", ConditionalWritersRace},
  };
  return cases;
}

class DriverTest : public ::testing::Test {
 public:
  DriverTest(std::shared_ptr<const StoreFactory> factory, DriverOptions options, std::string name, Case body)
      : factory_(std::move(factory)), options_(options), name_(std::move(name)), body_(body) {}

  // Opens a new store for this one test. An assertion that fails in the body returns from the body
  // only, so `Close` is still reached.
  void TestBody() override {
    Harness h{.ctx = context::Background(), .store = nullptr, .options = options_, .id = UniqueId()};
    auto store = (*factory_)(h.ctx);
    // Comes before the assertion, which would report a driver that cannot run here as a failure.
    if (!store && errors::Is(store.error(), ErrSkipDriver)) VEXMOR_SKIP_WITHOUT_PEER() << store.error().Message();
    ASSERT_TRUE(store) << "open store: " << store.error().Message();
    h.store = *std::move(store);
    body_(h);
    h.store->Close();
  }

 private:
  // Partitions unique across runs and processes sharing one database server.
  std::string UniqueId() const {
    // The counter separates tests within a process and the process id those running side by side;
    // the time covers ids that are used again in a later run.
    static std::atomic<int> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    return fmt::format("kvtest-{}-{}-{}-{}", name_, ::getpid(), now, counter++);
  }

  // Shared by all tests of a suite, so it lives as long as any registered test may need it.
  std::shared_ptr<const StoreFactory> factory_;
  DriverOptions options_;
  std::string name_;
  Case body_;
};

}  // namespace

// The tests run long after this returns, so what they need is copied into the lambda or shared
// through `shared`. The constant result lets a call initialise a variable at namespace scope.
bool RegisterDriverTests(const std::string& suite, StoreFactory factory, DriverOptions options) {
  auto shared = std::make_shared<const StoreFactory>(std::move(factory));
  for (const auto& [name, body] : Cases()) {
    ::testing::RegisterTest(suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
                            [=, name = std::string(name), body = body]() -> ::testing::Test* {
                              // GoogleTest takes ownership of the object and deletes it after the
                              // run.
                              return new DriverTest(shared, options, name, body);
                            });
  }
  return true;
}

// For stores whose backend does not answer. The time is checked after a call returns, so a slow
// call is reported but one that hangs is not interrupted.
void ExpectEveryCallFailsWithin(Store& store, std::chrono::milliseconds limit) {
  const Context bg = context::Background();
  // Each entry yields true for a failure, hence the two forms: a `Result` is false when it failed,
  // an `Error` is true. Scan has to fail on opening, not at the first `Next`.
  const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
      {"get", [&] { return !store.Get(bg, "p", "k"); }},
      {"set", [&] { return static_cast<bool>(store.Set(bg, "p", "k", "v")); }},
      {"set if", [&] { return static_cast<bool>(store.SetIf(bg, "p", "k", "v", ConditionalExists)); }},
      {"delete", [&] { return static_cast<bool>(store.Delete(bg, "p", "k")); }},
      {"scan", [&] { return !store.Scan(bg, "p", {}); }},
  };
  for (const auto& [name, call] : calls) {
    // The steady clock is unaffected by changes of the system time, and the limit applies to each
    // call alone, not to their sum.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(call()) << name << " failed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit) << name;
  }
}

}  // namespace vexmor::kv::kvtest
