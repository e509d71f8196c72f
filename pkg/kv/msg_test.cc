/*
 * Runs typed reads, conditional writes and both kinds of iteration against real stores. The
 * parameterized tests run once per driver, each on a store that SetUp opens and TearDown closes,
 * with data in partition "p". Records are StringValue messages and index rows are SecondaryIndex
 * messages; Drain turns an iterator into pairs that compare in one step. The plain tests at the
 * end need no store: they pin the encoding of SecondaryIndex and the duplicate and ordering rules
 * of RecordTypeRegistry.
 */
#include "pkg/kv/msg.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "pkg/kv/local/local.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/secondary_index.pb.h"

namespace vexmor::kv {
namespace {

using google::protobuf::StringValue;
using SecondaryIndex = ::io::quintaris::vexmor::kv::SecondaryIndex;
using Entries = std::vector<std::pair<std::string, std::string>>;

StringValue Record(std::string text) {
  StringValue v;
  v.set_value(std::move(text));
  return v;
}

SecondaryIndex Index(std::string primary_key) {
  SecondaryIndex row;
  row.set_primary_key(std::move(primary_key));
  return row;
}

// Typed records over the in-memory reference driver and the on-disk driver's memory database.
class TypedRecords : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto store = GetParam() == "mem"
                     ? mem::Driver().Open(ctx_, {})
                     : local::Driver().Open(ctx_, {.type = "local", .local = kvparams::Local{.path = "memory:typed"}});
    // A fatal failure in SetUp keeps the test body from running, so the bodies use store_ without
    // checking it.
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *std::move(store);
  }
  void TearDown() override { store_->Close(); }

  // Drains a message iterator of StringValue records into (key, text) pairs.
  static Entries Drain(MessageIterator& it) {
    // The loop ends the same way at the end of the data and on an error, so callers check Err
    // themselves. The cast holds only for iterators opened with the StringValue prototype.
    Entries out;
    while (it.Next()) out.emplace_back(it.Entry()->key, static_cast<const StringValue&>(*it.Entry()->value).value());
    return out;
  }

  Entries Primary(std::string_view prefix, std::string start, bool include_start) {
    auto it = NewPrimaryIterator(ctx_, *store_, StringValue::default_instance(), "p", prefix,
                                 options(std::move(start), include_start));
    // ASSERT macros need a function returning void, so this one expects and then returns by hand
    // before the failed result would be dereferenced.
    EXPECT_TRUE(it) << it.error().Message();
    if (!it) return {};
    Entries out = Drain(**it);
    EXPECT_FALSE((*it)->Err()) << (*it)->Err().Message();
    return out;
  }

  Context ctx_;
  std::shared_ptr<Store> store_;
};

TEST_P(TypedRecords, GetAndConditionalSetRoundTrip) {
  StringValue got;
  EXPECT_TRUE(errors::Is(GetMsg(ctx_, *store_, "p", "users/ann", &got).error(), ErrKeyNotFound));
  EXPECT_TRUE(errors::Is(GetMsg(ctx_, *store_, "p", "users/ann", nullptr).error(), ErrKeyNotFound));

  // The empty predicate stands for an absent key, so this write creates the record. An Error that
  // tests false means success.
  ASSERT_FALSE(SetMsgIf(ctx_, *store_, "p", "users/ann", Record("v1"), {})) << "none: create";
  auto seen = GetMsg(ctx_, *store_, "p", "users/ann", &got);
  ASSERT_TRUE(seen);
  EXPECT_EQ(got.value(), "v1");
  auto presence = GetMsg(ctx_, *store_, "p", "users/ann", nullptr);
  ASSERT_TRUE(presence) << "no message: presence and predicate only";
  // No write came between the two reads, so they must return equal predicates, whether or not a
  // message was decoded.
  EXPECT_EQ(*presence, *seen);

  // An unconditional write changes the record behind the back of `seen`, which makes that
  // predicate stale for the next step.
  ASSERT_FALSE(SetMsg(ctx_, *store_, "p", "users/ann", Record("v2")));
  EXPECT_TRUE(errors::Is(SetMsgIf(ctx_, *store_, "p", "users/ann", Record("v3"), *seen), ErrPredicateFailed))
      << "the predicate of an older read";
  auto fresh = GetMsg(ctx_, *store_, "p", "users/ann", nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(SetMsgIf(ctx_, *store_, "p", "users/ann", Record("v3"), *fresh));
  ASSERT_TRUE(GetMsg(ctx_, *store_, "p", "users/ann", &got));
  EXPECT_EQ(got.value(), "v3");

  // The bytes announce field 1 with a length of five, but only two bytes follow, so the parse
  // fails. The literal is split because a and b are hex digits and would otherwise be read as part
  // of the \x05 escape.
  ASSERT_FALSE(store_->Set(ctx_, "p", "broken",
                           "\x0a\x05"
                           "ab"));
  EXPECT_FALSE(GetMsg(ctx_, *store_, "p", "broken", &got)) << "a value that does not decode";
}

TEST_P(TypedRecords, PrimaryIteratorStartsAtOrAfterTheStartKey) {
  // Each record's text equals its key, so a wrong pairing of key and value shows up. The a/ and c/
  // records are neighbours that must not leak into a b/ listing.
  for (const char* k : {"a/1", "b/1", "b/2", "b/3", "c/1"}) ASSERT_FALSE(SetMsg(ctx_, *store_, "p", k, Record(k)));
  struct Case {
    std::string name, prefix, start;
    bool include_start;
    Entries want;
  };
  // "b/15" sorts between b/1 and b/2, so the scan opens on b/2, which is not the start key and
  // must be kept. "a/1" lies before the prefix, so the listing begins at b/1; "c" lies after every
  // b/ key, so it is empty.
  const std::vector<Case> cases = {
      {"whole prefix", "b/", "", false, {{"b/1", "b/1"}, {"b/2", "b/2"}, {"b/3", "b/3"}}},
      {"existing start, excluded", "b/", "b/1", false, {{"b/2", "b/2"}, {"b/3", "b/3"}}},
      {"existing start, included", "b/", "b/2", true, {{"b/2", "b/2"}, {"b/3", "b/3"}}},
      {"absent start skips nothing", "b/", "b/15", false, {{"b/2", "b/2"}, {"b/3", "b/3"}}},
      {"start before the prefix", "b/", "a/1", false, {{"b/1", "b/1"}, {"b/2", "b/2"}, {"b/3", "b/3"}}},
      {"start past the prefix", "b/", "c", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Primary(c.prefix, c.start, c.include_start), c.want) << c.name;
}

TEST_P(TypedRecords, UndecodableValueEndsThePrimaryIteration) {
  ASSERT_FALSE(SetMsg(ctx_, *store_, "p", "r/1", Record("one")));
  ASSERT_FALSE(store_->Set(ctx_, "p", "r/2",
                           "\x0a\x05"
                           "ab"));
  // This record is valid but must not be reached, because the iteration stops at r/2.
  ASSERT_FALSE(SetMsg(ctx_, *store_, "p", "r/3", Record("three")));
  auto it = NewPrimaryIterator(ctx_, *store_, StringValue::default_instance(), "p", "r/", options("", false));
  ASSERT_TRUE(it);
  EXPECT_EQ(Drain(**it), (Entries{{"r/1", "one"}}));
  EXPECT_EQ((*it)->Err().Message(), "unmarshal proto data for key r/2: proto: cannot parse invalid wire-format data");
  // The entry is cleared on failure, so r/1 must not linger as the current one.
  EXPECT_EQ((*it)->Entry(), nullptr);
  EXPECT_FALSE((*it)->Next()) << "the iteration cannot go on past it";
}

TEST_P(TypedRecords, SecondaryIteratorSkipsRowsOfDeletedRecords) {
  for (const char* name : {"ann", "bob", "cat"}) {
    ASSERT_FALSE(SetMsg(ctx_, *store_, "p", std::string("users/") + name, Record(name)));
    ASSERT_FALSE(
        SetMsg(ctx_, *store_, "p", std::string("byEmail/") + name + "@x", Index(std::string("users/") + name)));
  }
  // Only the record goes; its byEmail/bob@x row stays behind and now names nothing.
  ASSERT_FALSE(store_->Delete(ctx_, "p", "users/bob"));

  auto it = NewSecondaryIterator(ctx_, *store_, StringValue::default_instance(), "p", "byEmail/", "");
  ASSERT_TRUE(it) << it.error().Message();
  EXPECT_EQ(Drain(**it), (Entries{{"byEmail/ann@x", "ann"}, {"byEmail/cat@x", "cat"}}))
      << "keys are the index rows' keys; the row of the deleted record is skipped";
  EXPECT_FALSE((*it)->Err()) << (*it)->Err().Message();

  auto after = NewSecondaryIterator(ctx_, *store_, StringValue::default_instance(), "p", "byEmail/", "byEmail/ann@x");
  ASSERT_TRUE(after);
  EXPECT_EQ(Drain(**after), (Entries{{"byEmail/cat@x", "cat"}})) << "the row equal to after is skipped";

  // Overwrites a record, not its index row: the row still decodes and the failure comes from the
  // second read.
  ASSERT_FALSE(store_->Set(ctx_, "p", "users/cat",
                           "\x0a\x05"
                           "ab"));
  auto broken = NewSecondaryIterator(ctx_, *store_, StringValue::default_instance(), "p", "byEmail/", "");
  ASSERT_TRUE(broken);
  // The row for ann sorts first and is delivered before the error. The message below names
  // users/cat, the record's key, rather than the index row's.
  EXPECT_EQ(Drain(**broken), (Entries{{"byEmail/ann@x", "ann"}}));
  EXPECT_EQ((*broken)->Err().Message(),
            "unmarshal proto data for key users/cat: proto: cannot parse invalid wire-format data");
}

// One scan serves several lists in turn, whichever way it has to move between them, and each
// list ends at its prefix even when rows of another list follow.
TEST_P(TypedRecords, ForEachSecondaryReadsSeveralListsThroughOneScan) {
  for (const char* name : {"ann", "bob", "cat"}) {
    ASSERT_FALSE(SetMsg(ctx_, *store_, "p", std::string("users/") + name, Record(name)));
  }
  // The a/ list has two rows, one of which will name a deleted record, and users/ann is named from
  // two lists.
  for (const auto& [row, target] : std::vector<std::pair<std::string, std::string>>{
           {"a/1", "users/ann"}, {"a/2", "users/bob"}, {"b/1", "users/cat"}, {"c/1", "users/ann"}}) {
    ASSERT_FALSE(SetMsg(ctx_, *store_, "p", row, Index(target)));
  }
  ASSERT_FALSE(store_->Delete(ctx_, "p", "users/bob"));
  // Starts at b/ with no end key given, so the c/ row follows the b/ list and only the prefix test
  // can end it.
  auto scan = store_->Scan(ctx_, "p", {.key_start = "b/"});
  ASSERT_TRUE(scan) << scan.error().Message();
  auto list = [&](std::string_view prefix, bool seek) {
    // Each list but the first must seek, since the one before leaves the scan on a row outside its
    // own prefix or at its end.
    if (seek) (*scan)->SeekGE(prefix);
    Entries out;
    Error err = ForEachSecondary(ctx_, *store_, **scan, "p", prefix, StringValue::default_instance(),
                                 [&](const MessageEntry& e) {
                                   out.emplace_back(e.key, static_cast<const StringValue&>(*e.value).value());
                                   return Error();
                                 });
    EXPECT_FALSE(err) << err.Message();
    return out;
  };
  EXPECT_EQ(list("b/", false), (Entries{{"b/1", "cat"}})) << "placed by the scan's start";
  // The b/ list stopped on c/1, so this seek moves backwards.
  EXPECT_EQ(list("a/", true), (Entries{{"a/1", "ann"}})) << "back over b/; the row of the deleted record is skipped";
  EXPECT_EQ(list("c/", true), (Entries{{"c/1", "ann"}}));
  // This list runs the scan out of rows, which sets up the seek back to a/ that follows.
  EXPECT_EQ(list("z/", true), Entries{}) << "past the last row";
  EXPECT_EQ(list("a/", true), (Entries{{"a/1", "ann"}})) << "an ended scan is revived by SeekGE";

  // A visit's error ends the list; so does a record that does not decode.
  const Error stop = errors::New("stop");
  (*scan)->SeekGE("a/");
  int visits = 0;
  // The empty prefix matches every key, so only the visit's error can stop the walk after a/1.
  // SameAs checks that this very error comes back without wrapping.
  EXPECT_TRUE(
      ForEachSecondary(ctx_, *store_, **scan, "p", "", StringValue::default_instance(), [&](const MessageEntry&) {
        ++visits;
        return stop;
      }).SameAs(stop));
  EXPECT_EQ(visits, 1);
  // b/1 names users/cat, so the b/ list now fails on its first record.
  ASSERT_FALSE(store_->Set(ctx_, "p", "users/cat",
                           "\x0a\x05"
                           "ab"));
  (*scan)->SeekGE("b/");
  EXPECT_EQ(ForEachSecondary(ctx_, *store_, **scan, "p", "b/", StringValue::default_instance(),
                             [](const MessageEntry&) { return Error(); })
                .Message(),
            "unmarshal proto data for key users/cat: proto: cannot parse invalid wire-format data");
}

TEST_P(TypedRecords, IteratorsFailToOpenWithoutPartition) {
  auto primary = NewPrimaryIterator(ctx_, *store_, StringValue::default_instance(), "", "x", options("", false));
  ASSERT_FALSE(primary);
  EXPECT_EQ(primary.error().Message(), "create prefix iterator: missing partition key");
  // Wrapping adds text but keeps the cause, so errors::Is still finds it.
  EXPECT_TRUE(errors::Is(primary.error(), ErrMissingPartitionKey));
  auto secondary = NewSecondaryIterator(ctx_, *store_, StringValue::default_instance(), "", "x", "");
  ASSERT_FALSE(secondary);
  // The text is there twice because NewSecondaryIterator wraps the error NewPrimaryIterator has
  // already wrapped.
  EXPECT_EQ(secondary.error().Message(), "create prefix iterator: create prefix iterator: missing partition key");
}

INSTANTIATE_TEST_SUITE_P(Drivers, TypedRecords, ::testing::Values("mem", "local"));

TEST(SecondaryIndex, WireFormIsFieldOneBytes) {
  // One tag byte for field 1, one length byte, then the three characters: five bytes in all. The
  // literal is split for the same reason as the truncated values above.
  EXPECT_EQ(Index("abc").SerializeAsString(),
            "\x0a\x03"
            "abc");
  EXPECT_EQ(Index("").SerializeAsString(), "");
  // Names are not part of the encoded bytes, so a renamed package or field would pass the checks
  // above and fail only here.
  EXPECT_EQ(SecondaryIndex::descriptor()->full_name(), "io.quintaris.vexmor.kv.SecondaryIndex");
  EXPECT_EQ(SecondaryIndex::descriptor()->field(0)->json_name(), "primaryKey");
}

TEST(RecordTypes, DuplicatePairsAreRefusedAndRowsSortDescending) {
  RecordTypeRegistry registry;
  const auto* type = &StringValue::default_instance();
  EXPECT_FALSE(registry.RegisterType("p", "a", type));
  // The pair of patterns alone decides what is a duplicate; a different message type does not make
  // it new. The same path under "q" below is accepted.
  EXPECT_TRUE(registry.RegisterType("p", "a", nullptr).SameAs(ErrPatternAlreadyRegistered));
  EXPECT_FALSE(registry.RegisterType("p", "b", type));
  EXPECT_FALSE(registry.RegisterType("q", "a", nullptr));
  EXPECT_FALSE(registry.RegisterType("*", "z", type));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& r : registry.Records()) rows.emplace_back(r.partition_pattern, r.path_pattern);
  // Rows sort by partition pattern and then path pattern, both descending. "*" has a lower
  // character code than the letters, so it comes last.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"q", "a"}, {"p", "b"}, {"p", "a"}, {"*", "z"}}));
  // Row 2 is ("p", "a"). It still holds the first type, so the refused registration with a null
  // type did not overwrite it.
  EXPECT_EQ(registry.Records()[2].message_type, type);
}

TEST(RecordTypesDeathTest, MustRegisterTypeStopsOnADuplicate) {
  RecordTypeRegistry registry;
  registry.MustRegisterType("p", "a", nullptr);
  // The statement runs in a child process, which must exit with code 1 and print this text to
  // standard error. The first registration stays outside, so that it is the second one that ends
  // the process.
  EXPECT_EXIT(registry.MustRegisterType("p", "a", nullptr), ::testing::ExitedWithCode(1),
              "pattern already registered: partition 'p', path 'a'");
}

}  // namespace
}  // namespace vexmor::kv
