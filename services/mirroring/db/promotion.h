#pragma once
// The store of promotion requests: at most one per mirror repository and branch, each asking the
// validator to move that branch to one commit once the commit's data is present.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/kv/store.h"
#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::mirroring::db {

// Filing a request fails with this when one exists for the repository and branch; it also
// matches kv::ErrPredicateFailed.
inline const Error ErrPromotionInProgress =
    errors::WithCauses("already in progress; " + kv::ErrPredicateFailed.Message(), {kv::ErrPredicateFailed});

inline constexpr std::string_view kPromotionsPartition = "divuzodov";

struct PromotionRecord {
  std::string Repository;
  std::string Branch;
  std::string Commit;
  int64_t CreatedSecs = 0;
  std::optional<int64_t> CooldownSecs;  // Unix second until which the validator leaves it alone

  friend bool operator==(const PromotionRecord&, const PromotionRecord&) = default;
};

// {"repo":..,"branch":..,"commit":..,"created_secs":..,"cooldown_secs":..|null}
std::string EncodePromotion(const PromotionRecord& record);
Result<PromotionRecord> DecodePromotion(std::string_view json);

// One stored record with its place in the store. Value is a fresh allocation per step, which the
// caller may keep.
template <typename T>
struct TypedEntry {
  std::string PartitionKey;
  std::string Key;
  std::shared_ptr<T> Value;
};

template <typename T>
class TypedIterator {
 public:
  virtual ~TypedIterator() = default;
  virtual void Close() = 0;
  // The current entry; null before the first Next, after the end and after a decode failure.
  virtual const TypedEntry<T>* Entry() const = 0;
  // The decode error that ended the iteration, else the store iterator's error.
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
  virtual void SeekGE(std::string_view key) = 0;
};

class PromotionController {
 public:
  virtual ~PromotionController() = default;
  // Removes every request of the repository.
  virtual Error DeleteRepositoryRequests(const Context& ctx, std::string_view repository) = 0;
  virtual Result<bool> InProgress(const Context& ctx, std::string_view repository, std::string_view branch) = 0;
  // Removes the request of the record's repository and branch, whatever it holds.
  virtual Error Promote(const Context& ctx, const PromotionRecord& record) = 0;
  // Every request, in key order.
  virtual Result<std::unique_ptr<TypedIterator<PromotionRecord>>> Scan(const Context& ctx) = 0;
  // Files a request; fails with ErrPromotionInProgress (wrapped) when one exists.
  virtual Error StartRequest(const Context& ctx, std::string_view repository, std::string_view branch,
                             std::string_view commit) = 0;
  // Stores a new cooldown on the request, only if it is unchanged since read; a request changed or
  // removed meanwhile is left alone and the update counts as done. The caller's record always
  // takes the new cooldown.
  virtual Error UpdateCooldown(const Context& ctx, PromotionRecord& record, std::optional<int64_t> cooldown) = 0;
};

class KVPromotionController final : public PromotionController {
 public:
  explicit KVPromotionController(std::shared_ptr<kv::Store> store, std::shared_ptr<clock::Clock> clock = clock::Real())
      : Store(std::move(store)), clock_(std::move(clock)) {}

  Error DeleteRepositoryRequests(const Context& ctx, std::string_view repository) override;
  Result<bool> InProgress(const Context& ctx, std::string_view repository, std::string_view branch) override;
  Error Promote(const Context& ctx, const PromotionRecord& record) override;
  Result<std::unique_ptr<TypedIterator<PromotionRecord>>> Scan(const Context& ctx) override;
  Error StartRequest(const Context& ctx, std::string_view repository, std::string_view branch,
                     std::string_view commit) override;
  Error UpdateCooldown(const Context& ctx, PromotionRecord& record, std::optional<int64_t> cooldown) override;

  std::shared_ptr<kv::Store> Store;

 private:
  std::shared_ptr<clock::Clock> clock_;
};

// "promote/<repository>/<branch>", formed without escaping.
std::string PromotionKey(std::string_view repository, std::string_view branch);

}  // namespace vexmor::mirroring::db
