#pragma once
// Assembles the validator: storage adapter, the cached presence chain over the two tiered file
// caches, and the namespace cache.

#include <memory>
#include <vector>

#include "pkg/pyramid/tier_fs.h"
#include "services/mirroring/configuration.h"
#include "services/mirroring/storage/presence.h"
#include "services/mirroring/validator/validator.h"

namespace vexmor::mirroring::cmd {

inline const Error ErrTotalProportion = errors::New("total proportion isn't 1.0");

// The validator's presence chain: the metarange level over the range level over the object level,
// each in its presence cache when the configuration sizes one, the two file levels reading through
// a tiered file cache each.
struct PresenceChain {
  std::shared_ptr<storage::Presence> Presence;  // the metarange level, which the validator asks
  // The tiered file caches, to be closed once the chain is no longer used.
  std::vector<std::shared_ptr<pyramid::FS>> Caches;
};

// The chain over the configured storage, as the validator uses it.
Result<PresenceChain> MakePresenceChain(const Context& ctx, const Configuration& cfg);

struct ValidatorParts {
  std::unique_ptr<validator::Validator> Validator;
  // The tiered file caches, closed at shutdown after the validator's last cycle.
  std::vector<std::shared_ptr<pyramid::FS>> Caches;
};

// The client serves both roles (the service's own region); db is the validator's promotion store.
Result<ValidatorParts> MakeValidator(const Context& ctx, const Configuration& cfg,
                                     std::shared_ptr<BranchAndCommitsVexmorClient> branches,
                                     std::shared_ptr<RepositoriesVexmorClient> repositories,
                                     std::shared_ptr<db::PromotionController> db,
                                     std::shared_ptr<repoman::Service> registry);

}  // namespace vexmor::mirroring::cmd
