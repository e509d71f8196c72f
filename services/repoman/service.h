#pragma once
// The mirror registry store: one record per organisation in the mirrors database, changed only by
// read-modify-write with conditional writes, so that of two concurrent changes the second fails
// with kv::ErrPredicateFailed instead of being lost.

#include <memory>
#include <string>
#include <vector>

#include "pkg/kv/store.h"
#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "services/repoman/json/json.h"
#include "services/repoman/model/model.h"

namespace vexmor::repoman {

inline const Error ErrMirrorNotFound = errors::New("mirror not found");
inline const Error ErrMirrorAlreadyDeleted = errors::New("mirror already deleted");
inline const Error ErrMirrorAlreadyExists = errors::New("mirror already exists in destination region");
// A mirror creation whose name, destination region or storage namespace breaks the rules below.
inline const Error ErrInvalidMirror = errors::New("invalid mirror");

// The rules of what CreateMirror stores. The name becomes a repository name on the destination's
// vexmor server and a segment of keys and paths ("promote/<name>/<branch>",
// "/repositories/<name>/..."), so it takes the server's repository-name pattern
// ^[a-z0-9][a-z0-9-]{2,62}$, which has no "/", "." or control characters and cannot collide with
// another name's keys. Regions are names of configuration entries: 1 to 64 letters, digits, "-"
// and "_". A storage namespace is a location of the destination's object storage whose syntax
// belongs to its adapter: 1 to 1024 bytes without control characters.
inline constexpr size_t kMaxRegionLength = 64;
inline constexpr size_t kMaxStorageNamespaceLength = 1024;
// Whether the name follows the repository-name pattern above. Entries stored by older versions may
// not; whoever builds keys or paths from a stored name checks it first.
bool IsRepositoryName(std::string_view name);
inline constexpr std::string_view kRepositoryNameRule =
    "must be 3 to 63 characters of lower-case letters, digits and \"-\", not starting with \"-\"";
// ErrInvalidMirror (wrapped, naming the field and its rule) for the first field that breaks its
// rule; the values themselves are left out of the text, as they may be anything a client sent.
Error ValidateMirrorCreation(const model::MirrorCreation& creation);

inline constexpr std::string_view kRegistryKey = "replication";

struct MirrorsPage {
  std::vector<model::Mirror> Mirrors;
  model::Paginator Paginator;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Error ChangeMirrorStatus(const Context& ctx, std::string_view id, const model::MirrorStatus& status) = 0;
  virtual Result<model::Mirror> CreateMirror(const Context& ctx, const model::MirrorCreation& creation) = 0;
  // Marks the mirror "Deleted"; its destination's mirrors manager removes it later.
  virtual Error DeleteMirror(const Context& ctx, std::string_view id) = 0;
  virtual Error DeleteMirrorPermanently(const Context& ctx, std::string_view id) = 0;
  virtual Result<model::Mirror> GetMirror(const Context& ctx, std::string_view id) = 0;
  // True for a missing record.
  virtual Result<bool> IsMirroringEnabled(const Context& ctx) = 0;
  // The mirrors into one region, every status included, in id order.
  virtual Result<MirrorsPage> ListRegionMirrors(const Context& ctx, std::string_view destination_region,
                                                const model::PaginationParams& params) = 0;
  // The mirrors of one source repository, "Deleted" ones left out, in id order.
  virtual Result<MirrorsPage> ListRepositoryMirrors(const Context& ctx, std::string_view source_region,
                                                    std::string_view source_repository,
                                                    const model::PaginationParams& params) = 0;
  virtual Error SetMirroringEnabled(const Context& ctx, bool enabled) = 0;

  // The note a mirrors manager leaves before it creates a mirror's repository, so that after a
  // crash between creating the repository and marking it, it can tell its own unmarked
  // repository from someone else's. Kept beside the registry record, not in it; removed with the
  // mirror's entry by DeleteMirrorPermanently.
  virtual Error RecordCreationIntent(const Context& ctx, std::string_view id, std::string_view repository) = 0;
  // Whether the mirror's note names that repository.
  virtual Result<bool> HasCreationIntent(const Context& ctx, std::string_view id, std::string_view repository) = 0;
  virtual Error ClearCreationIntent(const Context& ctx, std::string_view id) = 0;
};

class KVService final : public Service {
 public:
  KVService(std::shared_ptr<kv::Store> store, std::string partition_key)
      : Store(std::move(store)), PartitionKey(std::move(partition_key)) {}

  // Creates the record when it is absent; on an existing one fails with kv::ErrPredicateFailed
  // (wrapped) and changes nothing.
  Error CreateDB(const Context& ctx);

  Error ChangeMirrorStatus(const Context& ctx, std::string_view id, const model::MirrorStatus& status) override;
  // Refuses a creation that ValidateMirrorCreation refuses, before anything is read or written.
  Result<model::Mirror> CreateMirror(const Context& ctx, const model::MirrorCreation& creation) override;
  Error DeleteMirror(const Context& ctx, std::string_view id) override;
  Error DeleteMirrorPermanently(const Context& ctx, std::string_view id) override;
  Result<model::Mirror> GetMirror(const Context& ctx, std::string_view id) override;
  Result<bool> IsMirroringEnabled(const Context& ctx) override;
  Result<MirrorsPage> ListRegionMirrors(const Context& ctx, std::string_view destination_region,
                                        const model::PaginationParams& params) override;
  Result<MirrorsPage> ListRepositoryMirrors(const Context& ctx, std::string_view source_region,
                                            std::string_view source_repository,
                                            const model::PaginationParams& params) override;
  Error SetMirroringEnabled(const Context& ctx, bool enabled) override;
  Error RecordCreationIntent(const Context& ctx, std::string_view id, std::string_view repository) override;
  Result<bool> HasCreationIntent(const Context& ctx, std::string_view id, std::string_view repository) override;
  Error ClearCreationIntent(const Context& ctx, std::string_view id) override;

  std::shared_ptr<kv::Store> Store;
  std::string PartitionKey;

 private:
  struct Read {
    json::Mirroring record;
    kv::Predicate predicate;
  };
  Result<Read> Get(const Context& ctx);
  Error Set(const Context& ctx, const json::Mirroring& record, const kv::Predicate& predicate);
  template <typename Filter>
  Result<MirrorsPage> ListMirrorsByPredicate(const Context& ctx, const model::PaginationParams& params, Filter filter);
};

}  // namespace vexmor::repoman
