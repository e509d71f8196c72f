#include "services/mirroring/storage/answer_store.h"

#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vexmor::mirroring::storage {
namespace {

using namespace std::chrono_literals;

// Asks key, answering with status and expiry when the store runs the check; whether it ran.
bool AskStore(AnswerStore& store, const std::string& key, Status status = StatusPresent,
              std::optional<clock::TimePoint> expires_at = std::nullopt, Status* got = nullptr) {
  bool ran = false;
  const Status answer = store.GetOrCheck(key, [&] {
    ran = true;
    return AnswerStore::Stored{status, expires_at};
  });
  if (got) *got = answer;
  return ran;
}

TEST(AnswerStore, LeastRecentlyUsedLeavesFirst) {
  AnswerStore store(3, std::make_shared<clock::ManualClock>());
  for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(AskStore(store, key));
  EXPECT_FALSE(AskStore(store, "a"));  // now the most recently used
  EXPECT_TRUE(AskStore(store, "d"));   // pushes out b
  EXPECT_EQ(store.Len(), 3u);
  EXPECT_FALSE(AskStore(store, "a"));
  EXPECT_FALSE(AskStore(store, "c"));
  EXPECT_FALSE(AskStore(store, "d"));
  EXPECT_TRUE(AskStore(store, "b"));
}

TEST(AnswerStore, AnExceptionReachesTheAskerAndStoresNothing) {
  AnswerStore store(10, std::make_shared<clock::ManualClock>());
  EXPECT_THROW(store.GetOrCheck("k", []() -> AnswerStore::Stored { throw std::runtime_error("down"); }),
               std::runtime_error);
  EXPECT_EQ(store.Len(), 0u);
  Status got = StatusError;
  EXPECT_TRUE(AskStore(store, "k", StatusMissing, std::nullopt, &got));
  EXPECT_EQ(got, StatusMissing);
}

// Against a plain model of the same rules (size bound, recency, expiry) over many questions: keys
// of every length (the short ones kept in the record, the long ones apart), expiries that pass,
// and enough keys to fill several blocks of records and grow the index past its first size.
TEST(AnswerStore, AgreesWithAModelOverManyQuestions) {
  struct Case {
    size_t size;
    int keys;
    int questions;
  };
  for (const Case& c : {Case{1, 5, 200}, Case{7, 40, 5000}, Case{300, 1000, 40000}, Case{140'000, 200'000, 300'000}}) {
    SCOPED_TRACE(fmt::format("size {}", c.size));
    auto clock = std::make_shared<clock::ManualClock>();
    AnswerStore store(c.size, clock);
    std::list<std::string> recency;  // most recent first
    struct Kept {
      std::list<std::string>::iterator at;
      std::optional<clock::TimePoint> expires_at;
      Status status;
    };
    std::unordered_map<std::string, Kept> model;
    std::vector<std::string> keys;
    for (int k = 0; k < c.keys; ++k) {
      keys.push_back(fmt::format("local://ns/{}{}", std::string(k % 7 == 0 ? 120 : k % 3, 'x'), k));
    }
    std::mt19937 rng(static_cast<unsigned>(c.size));
    for (int q = 0; q < c.questions; ++q) {
      const std::string& key = keys[rng() % keys.size()];
      const auto status = static_cast<Status>(rng() % 3);
      std::optional<clock::TimePoint> expires_at;
      if (rng() % 4 == 0) expires_at = clock->Now() + std::chrono::seconds(rng() % 5);
      if (rng() % 16 == 0) clock->Advance(1s);

      bool want_ran = true;
      Status want = status;
      if (auto it = model.find(key); it != model.end()) {
        if (!it->second.expires_at || clock->Now() < *it->second.expires_at) {
          want_ran = false;
          want = it->second.status;
          recency.splice(recency.begin(), recency, it->second.at);
        } else {
          recency.erase(it->second.at);
          model.erase(it);
        }
      }
      if (want_ran) {
        if (model.size() == c.size) {
          model.erase(recency.back());
          recency.pop_back();
        }
        recency.push_front(key);
        model[key] = Kept{recency.begin(), expires_at, status};
      }
      Status got = StatusError;
      ASSERT_EQ(AskStore(store, key, status, expires_at, &got), want_ran) << "question " << q << " key " << key;
      ASSERT_EQ(got, want) << "question " << q;
    }
    EXPECT_EQ(store.Len(), model.size());
  }
}

}  // namespace
}  // namespace vexmor::mirroring::storage
