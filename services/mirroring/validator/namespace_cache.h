#pragma once
// Storage namespaces of the mirror repositories, cached for a short time with jitter so that the
// entries of many repositories do not all expire at once.

#include <memory>

#include "pkg/cache/cache.h"
#include "services/mirroring/validator/validator.h"

namespace vexmor::mirroring::validator {

class NamespaceCache final : public StringGetter {
 public:
  NamespaceCache(std::shared_ptr<RepositoriesVexmorClient> client,
                 std::shared_ptr<cache::Cache<std::string, std::string>> cache)
      : Client(std::move(client)), Cache(std::move(cache)) {}

  // The repository's storage namespace, read from the server once per key while others wait.
  Result<std::string> Get(const Context& ctx, std::string_view repository) override;

  std::shared_ptr<RepositoriesVexmorClient> Client;
  std::shared_ptr<cache::Cache<std::string, std::string>> Cache;
};

Result<std::shared_ptr<NamespaceCache>> NewNamespaceCache(std::shared_ptr<RepositoriesVexmorClient> client,
                                                          int64_t size, clock::Duration expiry,
                                                          std::shared_ptr<clock::Clock> clock = clock::Real());

}  // namespace vexmor::mirroring::validator
