#pragma once
// The isolation levels a transaction commits at; a commit info records the level's text.

#include <string>

namespace deltorn::isolation {

enum class Level {
  Serializable,       // "Serializable": files a concurrent commit added conflict with what was read
  SnapshotIsolation,  // "SnapshotIsolation": only deletions and metadata conflict
};

inline std::string String(Level level) { return level == Level::Serializable ? "Serializable" : "SnapshotIsolation"; }

}  // namespace deltorn::isolation
