/*
 * Answers namespace lookups from a keyed cache and calls the server from inside the cache's fill
 * function, so a hit costs no request.
 */
#include "services/mirroring/validator/namespace_cache.h"

namespace vexmor::mirroring::validator {

Result<std::string> NamespaceCache::Get(const Context& ctx, std::string_view repository) {
  std::string key(repository);
  return Cache->GetOrSet(key, [&]() -> Result<std::string> {
    auto repo = Client->GetRepository(ctx, repository);
    // The repository name is put in front of the error, as in "gone: not there".
    if (!repo) return Fail(errors::Wrapf(repo.error(), "{}", repository));
    return repo->StorageNamespace;
  });
}

Result<std::shared_ptr<NamespaceCache>> NewNamespaceCache(std::shared_ptr<RepositoriesVexmorClient> client,
                                                          int64_t size, clock::Duration expiry,
                                                          std::shared_ptr<clock::Clock> clock) {
  // The jitter is sized at a fifth of the expiry, so an expiry of 17 s gives a little over 3 s.
  auto store = cache::NewCacheWithEviction<std::string, std::string>(size, expiry, cache::NewJitterFn(expiry / 5),
                                                                     nullptr, std::move(clock));
  if (!store) return Fail(store.error());
  return std::make_shared<NamespaceCache>(std::move(client), *store);
}

}  // namespace vexmor::mirroring::validator
