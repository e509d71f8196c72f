/*
 * Supplies the inputs that tests of the hook kinds share: an event with its repository, a hook
 * entry, an action, and a builder that goes through the real constructor table. A test usually
 * makes a TestEvent, builds a hook with Build and passes the event's record to Run.
 */
#pragma once
// Events, actions and hook entries for the tests of the hook kinds.

#include <chrono>
#include <memory>
#include <string>

#include "pkg/actions/hook.h"
#include "pkg/graveler/graveler.h"

namespace vexmor::actions {

// A post-commit event on branch "main" of repository "repo1", every field set.
struct TestEvent {
  // The record points to repository_record, which points to repository, so the three live in one
  // object and the record is usable only as long as that object exists.
  graveler::Repository repository;
  graveler::RepositoryRecord repository_record;
  graveler::HookRecord record;

  TestEvent() {
    repository.StorageNamespace = "s3://bucket/ns";
    repository_record.RepositoryID = "repo1";
    repository_record.Repository = &repository;
    record.RunID = "run1";
    record.EventType = std::string(graveler::EventTypePostCommit);
    record.Repository = &repository_record;
    record.SourceRef = "main";
    record.BranchID = "main";
    record.CommitID = "c0ffee";
    record.PreRunID = "pre1";
    record.Commit.Message = "add <data> & more";
    record.Commit.Committer = "ann";
    record.Commit.MetaRangeID = "mr1";
    record.Commit.Version = 1;
    record.Commit.CreationDate = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // Given out of order, so output that sorts its keys can be told from output that does not.
    record.Commit.Metadata = {{"k2", "v2"}, {"k1", "v1"}};
    record.Commit.Parents = std::vector<graveler::CommitID>{"p1", "p2"};
  }
  // A copy's pointers would still lead into the event it was copied from.
  TestEvent(const TestEvent&) = delete;
  TestEvent& operator=(const TestEvent&) = delete;
};

inline ActionHook Entry(std::string id, std::string_view type, Properties properties) {
  ActionHook hook;
  hook.id = std::move(id);
  hook.type = std::string(type);
  hook.properties = std::move(properties);
  return hook;
}

inline Action NamedAction(std::string name) {
  Action action;
  action.name = std::move(name);
  return action;
}

// Builds a hook of the given kind through the constructors table.
template <typename T>
Result<std::unique_ptr<T>> Build(std::string_view type, Properties properties, Config config = {},
                                 std::shared_ptr<const Endpoint> endpoint = nullptr,
                                 std::shared_ptr<stats::Collector> collector = nullptr) {
  // The kind must be in the table, since the result of find is not checked. The entry's id is
  // "hook1", hence run ids such as "vexmor_hook_hook1_run1".
  auto hook =
      HookConstructors().find(type)->second(Entry("hook1", type, std::move(properties)), NamedAction("act1"), config,
                                            std::move(endpoint), "127.0.0.1:8000", std::move(collector));
  if (!hook) return Fail(hook.error());
  // The cast is unchecked, so T must be the class that the kind's constructor creates.
  return std::unique_ptr<T>(static_cast<T*>(hook->release()));
}

}  // namespace vexmor::actions
