#pragma once
// Storage questions asked one after another for one walk (the objects a range file lists) may share
// work that a lone question does afresh: the local adapter keeps the directories it has opened and
// checked. What a scope holds lasts no longer than the walk, so nothing it remembers outlives a
// change to storage by more than that; a question asked outside any scope shares nothing.

#include <memory>
#include <utility>
#include <vector>

#include "platform/context/context.h"

namespace vexmor::block {

// Used by one thread at a time: the thread of the walk, passing its context down synchronously.
class LookupScope {
 public:
  // What one adapter keeps in a scope.
  class State {
   public:
    virtual ~State() = default;
  };

  // The state owner (an adapter) keeps in this scope, made on its first use.
  template <typename T>
  T& StateOf(const void* owner) {
    for (auto& [key, state] : states_) {
      if (key == owner) return static_cast<T&>(*state);
    }
    return static_cast<T&>(*states_.emplace_back(owner, std::make_unique<T>()).second);
  }

 private:
  std::vector<std::pair<const void*, std::unique_ptr<State>>> states_;
};

// A context whose storage questions share one new scope, which ends with the last copy of the
// context.
Context WithLookupScope(const Context& ctx);

// The scope of ctx; null outside any.
LookupScope* LookupScopeOf(const Context& ctx);

}  // namespace vexmor::block
