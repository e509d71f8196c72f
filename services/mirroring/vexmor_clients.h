#pragma once
// The narrow interfaces through which the loops call vexmor servers. The service's client of a
// vexmor server implements both; tests give fakes.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/api/apigen/apigen.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::mirroring {

namespace apigen = ::vexmor::api::apigen;

class BranchAndCommitsVexmorClient {
 public:
  virtual ~BranchAndCommitsVexmorClient() = default;
  virtual Error CreateBranch(const Context& ctx, std::string_view repository, std::string_view branch,
                             std::string_view source_ref, bool force, bool hidden) = 0;
  // exists is true when the server already holds the commit record (409).
  virtual Result<bool> CreateCommitRecord(const Context& ctx, std::string_view repository, const apigen::Commit& commit,
                                          bool force) = 0;
  virtual Error DeleteBranch(const Context& ctx, std::string_view repository, std::string_view branch, bool force) = 0;
  virtual Result<apigen::Ref> GetBranch(const Context& ctx, std::string_view repository, std::string_view branch) = 0;
  virtual Result<apigen::Commit> GetCommit(const Context& ctx, std::string_view repository,
                                           std::string_view commit_id) = 0;
  virtual Error HardResetBranch(const Context& ctx, std::string_view repository, std::string_view branch,
                                std::string_view ref) = 0;
  virtual Result<apigen::RefList> ListBranches(const Context& ctx, std::string_view repository, std::string_view after,
                                               int64_t amount) = 0;
  virtual Result<apigen::CommitList> LogCommits(const Context& ctx, std::string_view repository, std::string_view ref,
                                                const std::optional<std::string>& stop_at, std::string_view after,
                                                int64_t amount, bool first_parent) = 0;
};

// A repository to create; both flags are off unless named.
struct RepositorySettings {
  std::string_view name{};
  std::string_view storage_namespace{};
  std::string_view default_branch{};
  bool bare = false;
  bool read_only = false;
};

class RepositoriesVexmorClient {
 public:
  virtual ~RepositoriesVexmorClient() = default;
  virtual Error CreateRepository(const Context& ctx, const RepositorySettings& repository) = 0;
  // A repository that is not there counts as deleted.
  virtual Error DeleteRepository(const Context& ctx, std::string_view repository, bool force) = 0;
  virtual Result<apigen::Repository> GetRepository(const Context& ctx, std::string_view repository) = 0;
  // Empty (no error) when a success answer carried no metadata; the mirrors manager takes that
  // for an answer it cannot read, not for a missing repository.
  virtual Result<std::optional<apigen::RepositoryMetadata>> GetRepositoryMetadata(const Context& ctx,
                                                                                  std::string_view repository) = 0;
  virtual Error SetRepositoryMetadata(const Context& ctx, std::string_view repository,
                                      const apigen::RepositoryMetadata& metadata) = 0;
};

using BranchAndCommitsClients = std::map<std::string, std::shared_ptr<BranchAndCommitsVexmorClient>>;
using RepositoriesClients = std::map<std::string, std::shared_ptr<RepositoriesVexmorClient>>;

}  // namespace vexmor::mirroring
