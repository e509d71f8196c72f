/*
 * Builds changed copies of log records, compares protocols and tells file actions from the rest.
 * The copying methods start from *this, overwrite only the fields they are given and return the
 * result. Remove goes through RemoveWithTimestamp, which starts from an empty record instead, so
 * details such as size and partition values do not reach the tombstone.
 */
#include "deltorn/action/action.h"

#include <chrono>

namespace deltorn::action {

namespace {
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An absent list is compared as kNone, so nullopt and {} match, while {a, b} and {b, a} do not.
bool SameFeatures(const OptList& a, const OptList& b) {
  static const std::vector<std::string> kNone;
  return a.value_or(kNone) == b.value_or(kNone);
}
}  // namespace

AddFile AddFile::Copy(bool data_change, std::string path) const {
  AddFile out = *this;
  out.DataChange = data_change;
  out.Path = std::move(path);
  return out;
}

RemoveFile AddFile::Remove() const { return RemoveWithTimestamp(std::nullopt, std::nullopt); }

RemoveFile AddFile::RemoveWithTimestamp(std::optional<int64_t> timestamp, std::optional<bool> data_change) const {
  RemoveFile out;
  out.Path = Path;
  // Presence is tested, not value: a given timestamp of 0 is kept, and only an absent one reads
  // the clock.
  out.DeletionTimestamp = timestamp ? *timestamp : NowMillis();
  out.DataChange = data_change.value_or(true);
  return out;
}

RemoveFile RemoveFile::Copy(bool data_change, std::string path) const {
  RemoveFile out = *this;
  out.DataChange = data_change;
  out.Path = std::move(path);
  return out;
}

CommitInfo CommitInfo::WithTimestamp(int64_t t) const {
  CommitInfo out = *this;
  out.Timestamp = t;
  return out;
}

CommitInfo CommitInfo::Copy(int64_t version) const {
  CommitInfo out = *this;
  out.Version = version;
  return out;
}

bool Protocol::Equals(const Protocol* other) const {
  if (other == nullptr) return false;
  return MinReaderVersion == other->MinReaderVersion && MinWriterVersion == other->MinWriterVersion &&
         SameFeatures(ReaderFeatures, other->ReaderFeatures) && SameFeatures(WriterFeatures, other->WriterFeatures);
}

bool IsFileAction(const Action& action) {
  return std::holds_alternative<AddFile>(action) || std::holds_alternative<RemoveFile>(action) ||
         std::holds_alternative<AddCDCFile>(action);
}

}  // namespace deltorn::action

namespace deltorn::action {

Result<vexmor::httpclient::URL> PathAsUri(std::string_view path) { return vexmor::httpclient::ParseURL(path); }

}  // namespace deltorn::action
