#pragma once
// The fake server's in-memory model and its routes, apart from the socket handling.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::test::fakevexmor {

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Branch {
  std::string commit_id;
  bool hidden = false;
};

struct Repo {
  std::string storage_namespace;
  std::string default_branch;
  bool read_only = false;
  int64_t creation_date = 0;
  std::map<std::string, std::string> metadata;
  std::map<std::string, Branch> branches;
  std::map<std::string, CommitData> commits;
  std::map<std::string, std::map<std::string, ObjectData>> objects;  // by branch, then path
  std::map<std::string, std::set<std::string>> staged;               // paths written since the last commit
  std::map<std::string, std::string> metadata_objects;               // "<type>/<id>" to content
};

// A pre-signed multipart upload between its creation and its completion or abort.
struct PendingUpload {
  std::string repository;
  std::string branch;
  std::string path;
  std::string physical_address;
};

struct FakeVexmor::State {
  explicit State(Options opts) : options(std::move(opts)) {}

  // Routes one request; the caller has recorded it and applied faults.
  Answer Handle(const RecordedRequest& req);
  // The first fault matching req, consumed once; false when none.
  bool TakeFault(const RecordedRequest& req, Fault& out);

  std::string NewCommitId();
  std::string AddRepositoryLocked(const std::string& name, const std::string& storage_namespace,
                                  const std::string& default_branch, bool bare, bool read_only);

  const Options options;
  mutable std::mutex mu;
  std::map<std::string, Repo> repos;
  std::vector<Fault> faults;
  std::vector<RecordedRequest> requests;
  uint64_t next_commit = 0;
  uint64_t next_address = 0;
  std::map<std::string, PendingUpload> uploads;  // by upload id
  int aborted_uploads = 0;
};

}  // namespace vexmor::test::fakevexmor
