/*
 * Streams a table's active files out of a log replay that runs from the newest action to the
 * oldest, so the first action seen for a file settles its fate. The iterator pulls tuples,
 * remembers the keys that commits have added or removed, and tests each surviving add against a
 * partition predicate. A scan holds the replay and the split predicate, and each request for files
 * starts a new walk with its own empty sets.
 */
#include "deltorn/scan.h"

#include "deltorn/internal/util/path/path.h"
#include "deltorn/internal/util/predicate.h"
#include "deltorn/partition_row.h"

namespace deltorn {

namespace {

// Which files a scan hands out; null: every file.
class filteredScanAccepter {
 public:
  filteredScanAccepter(types::ExpressionPtr metadata_conjunction, types::StructTypePtr partition_schema)
      : metadataConjunction(std::move(metadata_conjunction)), partitionSchema(std::move(partition_schema)) {}
  bool accept(const action::AddFile& file) const {
    if (!metadataConjunction) return true;
    // An add without partition values is evaluated against an empty map, so the predicate still
    // decides about it.
    PartitionRowRecord row(partitionSchema, file.PartitionValues.value_or(action::PartitionMap{}));
    auto v = metadataConjunction->Eval(row);
    // The file passes only when the predicate yields true; false and no result at all both drop
    // it.
    return v && v->v == types::Value(true).v;
  }

  const types::ExpressionPtr metadataConjunction;
  const types::StructTypePtr partitionSchema;
};

class scanFileIterator final : public iter::Iter<action::AddFile> {
 public:
  scanFileIterator(iter::IterPtr<replayTuple> it, std::string store_type,
                   std::shared_ptr<const filteredScanAccepter> accepter)
      : iter_(std::move(it)), storeType_(std::move(store_type)), fileAccepter_(std::move(accepter)) {}
  Error Close() override { return iter_->Close(); }

  Result<action::AddFile> Next() override {
    // One matching file is looked up ahead and held in nextMatching_; still empty after the search
    // means the walk has ended, which is reported as ErrEOF and not as a wrapped failure.
    if (!nextMatching_) {
      if (Error e = setNextMatching()) return vexmor::Fail(err_wrap(e));
    }
    if (!nextMatching_) return vexmor::Fail(iter::ErrEOF);
    action::AddFile out = std::move(*nextMatching_);
    // A moved-from optional still counts as holding a value, so without this reset the next call
    // would hand out the emptied action.
    nextMatching_.reset();
    return out;
  }

 private:
  static Error err_wrap(const Error& e) { return vexmor::errors::WithCauses(e.Message(), {e}); }

  // The next active file, or none when the walk ends. A commit or checkpoint that cannot be read
  // fails the scan: ending there would hand out only the files of the newer versions, and a
  // transaction would record too few reads to see its conflicts.
  Result<std::optional<action::AddFile>> findNextValid() {
    for (;;) {
      auto tuple = iter_->Next();
      if (!tuple) {
        if (iter::IsEOF(tuple.error())) return std::optional<action::AddFile>();
        return vexmor::Fail(tuple.error());
      }
      if (!tuple->act) continue;
      if (const auto* add = std::get_if<action::AddFile>(&*tuple->act)) {
        // Both adds and removes are canonicalized before the key is built, so two spellings of one
        // path meet under the same key.
        auto path = internal::util::path::Canonicalize(add->Path, storeType_);
        if (!path) return vexmor::Fail(path.error());
        FileKey key = UniqueFileKey(*path, add->DeletionVector);
        if (addFiles_.contains(key)) continue;  // an older add of a file already decided
        // Adds from a checkpoint are not remembered: the walk reaches the checkpoint after the
        // newer commits, and a checkpoint lists a file once. This keeps the set as small as the
        // commits.
        if (!tuple->fromCheckpoint) addFiles_.insert(key);
        // Example: version 3 removes a file that version 2 added. The remove is met first and
        // fills tombstones_, so the add of version 2 stops here. Had version 4 added it again,
        // that add would already have been handed out.
        if (tombstones_.contains(key)) continue;
        return std::optional<action::AddFile>(add->Copy(false, *path));
      }
      // A checkpoint's adds are already reconciled with its removes, so only removes from commits
      // can cancel an add met later.
      if (const auto* remove = std::get_if<action::RemoveFile>(&*tuple->act); remove && !tuple->fromCheckpoint) {
        auto path = internal::util::path::Canonicalize(remove->Path, storeType_);
        if (!path) return vexmor::Fail(path.error());
        tombstones_.insert(UniqueFileKey(*std::move(path), remove->DeletionVector));
      }
    }
  }

  Error setNextMatching() {
    for (;;) {
      auto found = findNextValid();
      if (!found) return found.error();
      // The end of the walk, an empty optional, is stored just like a match, which leaves
      // nextMatching_ empty for Next to see.
      if (!*found || fileAccepter_->accept(**found)) {
        nextMatching_ = *std::move(found);
        return {};
      }
    }
  }

  iter::IterPtr<replayTuple> iter_;
  std::set<FileKey> addFiles_;    // files decided already
  std::set<FileKey> tombstones_;  // files removed by a newer commit
  std::optional<action::AddFile> nextMatching_;
  const std::string storeType_;
  const std::shared_ptr<const filteredScanAccepter> fileAccepter_;
};

class filteredScan final : public Scan {
 public:
  filteredScan(MemoryOptimizedLogReplay replay, std::string store_type, types::ExpressionPtr exp,
               types::ExpressionPtr metadata, types::ExpressionPtr data, types::StructTypePtr partition_schema)
      : replay_(std::move(replay)),
        storeType_(std::move(store_type)),
        exp_(std::move(exp)),
        metadataConjunction_(std::move(metadata)),
        dataConjunction_(std::move(data)),
        accepter_(std::make_shared<filteredScanAccepter>(metadataConjunction_, std::move(partition_schema))) {}

  Result<iter::IterPtr<action::AddFile>> Files() override {
    // The accepter is shared with the iterator, so it stays alive even if the scan is destroyed
    // first.
    return iter::IterPtr<action::AddFile>(
        std::make_unique<scanFileIterator>(replay_.GetReverseIterator(), storeType_, accepter_));
  }
  types::ExpressionPtr InputPredicate() const override { return exp_; }
  types::ExpressionPtr PushedPredicate() const override { return metadataConjunction_; }
  types::ExpressionPtr ResidualPredicate() const override { return dataConjunction_; }

 private:
  const MemoryOptimizedLogReplay replay_;
  const std::string storeType_;
  const types::ExpressionPtr exp_;
  const types::ExpressionPtr metadataConjunction_;
  const types::ExpressionPtr dataConjunction_;
  // Must stay declared after metadataConjunction_: members are initialized in declaration order,
  // and the accepter is built from that member.
  const std::shared_ptr<const filteredScanAccepter> accepter_;
};

}  // namespace

std::unique_ptr<Scan> newScan(const MemoryOptimizedLogReplay& replay, std::string store_type) {
  // With a null predicate the accepter returns before it reads the schema, so an empty one is
  // enough.
  return std::make_unique<filteredScan>(replay, std::move(store_type), nullptr, nullptr, nullptr,
                                        std::make_shared<types::StructType>());
}

std::unique_ptr<Scan> newFilteredScan(const MemoryOptimizedLogReplay& replay, std::string store_type,
                                      types::ExpressionPtr expression, types::StructTypePtr partition_schema) {
  // The split has to come before the moves below, which empty both arguments. The schema's field
  // names decide which conjuncts can be answered from partition values; partition_schema must not
  // be null.
  auto [metadata, data] = internal::util::SplitMetadataAndDataPredicates(expression, partition_schema->FieldNames());
  return std::make_unique<filteredScan>(replay, std::move(store_type), std::move(expression), std::move(metadata),
                                        std::move(data), std::move(partition_schema));
}

}  // namespace deltorn
