/*
 * Converts a log action to a Parquet row and back. A row carries one action as a group named after
 * its kind; writing and reading try the kinds in the same fixed order and stop at the first one
 * present. The WriteAction and ReadAction overloads hold the column names of each kind, and have
 * to agree on them for a checkpoint to read back what was written. The field writer leaves out
 * absent values, and the field reader carries the first error to the end of a chain. A caller that
 * gives up its row has the strings moved out of it.
 */
#include "deltorn/checkpoint/action_marshaller.h"

#include <fmt/format.h>

#include "deltorn/internal/util/parquet/parquet.h"
#include "platform/text/text.h"

namespace deltorn::checkpoint {
namespace {

namespace pq = internal::util::parquet;
using vexmor::parquet::Group;
using vexmor::parquet::Value;

// Adds fields to a group; the optional forms add nothing when absent.
class FieldWriter {
 public:
  explicit FieldWriter(Group& g) : g_(g) {}
  FieldWriter& Str(std::string_view name, const std::string& v) { return Add(name, Value{v}); }
  FieldWriter& Str(std::string_view name, const std::optional<std::string>& v) { return v ? Str(name, *v) : *this; }
  FieldWriter& I64(std::string_view name, int64_t v) { return Add(name, Value{v}); }
  FieldWriter& I64(std::string_view name, const std::optional<int64_t>& v) { return v ? I64(name, *v) : *this; }
  FieldWriter& I32(std::string_view name, int32_t v) { return Add(name, Value{v}); }
  FieldWriter& Bool(std::string_view name, bool v) { return Add(name, Value{v}); }
  FieldWriter& Bool(std::string_view name, const std::optional<bool>& v) { return v ? Bool(name, *v) : *this; }
  FieldWriter& Map(std::string_view name, const action::OptMap& m) {
    pq::MarshalMap(g_, name, m);
    return *this;
  }
  FieldWriter& Map(std::string_view name, const action::OptPartitionMap& m) {
    pq::MarshalMap(g_, name, m);
    return *this;
  }
  // An empty map adds no field, just like an absent one, so the difference between the two is lost
  // in the checkpoint.
  FieldWriter& MapWithEntries(std::string_view name, const action::OptMap& m) {
    return m && !m->empty() ? Map(name, m) : *this;
  }

 private:
  FieldWriter& Add(std::string_view name, Value v) {
    g_.push_back({std::string(name), std::move(v)});
    return *this;
  }
  // Fields land in the group in the order of the calls. The group must outlive the writer and must
  // not be moved away while more fields are to come.
  Group& g_;
};

// Reads fields of a group into targets; after the first error it reads nothing more. Given the
// group as its own (owned, the same group), it moves strings out of it instead of copying them.
class FieldReader {
 public:
  explicit FieldReader(const Group& g, Group* owned = nullptr) : g_(g), owned_(owned) {}
  Error Done() const { return err_; }

  FieldReader& Str(std::string_view name, std::string& out) { return Read(String(name), out); }
  FieldReader& Str(std::string_view name, std::optional<std::string>& out) { return Read(String(name), out); }
  FieldReader& I64(std::string_view name, int64_t& out) { return Read(pq::ReadInt64(g_, name), out); }
  FieldReader& I64(std::string_view name, std::optional<int64_t>& out) { return Read(pq::ReadInt64(g_, name), out); }
  FieldReader& I32(std::string_view name, int32_t& out) { return Read(pq::ReadInt32(g_, name), out); }
  FieldReader& I32(std::string_view name, std::optional<int32_t>& out) { return Read(pq::ReadInt32(g_, name), out); }
  FieldReader& Bool(std::string_view name, bool& out) { return Read(pq::ReadBool(g_, name), out); }
  FieldReader& Bool(std::string_view name, std::optional<bool>& out) { return Read(pq::ReadBool(g_, name), out); }
  FieldReader& Map(std::string_view name, action::OptMap& out) { return Read(pq::ReadMap(g_, name), out); }
  // Partition values use the nullable form because null is a legal partition value; the plain map
  // above has no way to hold one.
  FieldReader& Map(std::string_view name, action::OptPartitionMap& out) {
    return Read(pq::ReadNullableMap(g_, name), out);
  }
  FieldReader& List(std::string_view name, action::OptList& out) { return Read(pq::ReadList(g_, name), out); }
  // Calls fill with the named group when the row has it.
  template <typename Fill>
  FieldReader& Sub(std::string_view name, Fill&& fill) {
    if (err_) return *this;
    auto g = pq::ReadGroup(g_, name);
    if (!g) {
      err_ = g.error();
    } else if (*g != nullptr) {
      // ReadGroup has just found the group in g_, and owned_ is either null or that same object,
      // so the unchecked lookup in OwnedGroup finds it too.
      FieldReader sub(**g, OwnedGroup(owned_, name));
      fill(sub);
      // The nested reader starts without an error and collects its own, which has to be carried
      // back or a bad nested field would go unnoticed. Nothing is overwritten, since this point is
      // reached only while err_ is empty.
      err_ = sub.Done();
    }
    return *this;
  }

  // The named field of owned as a group, when owned is given; the caller has checked that it is one.
  static Group* OwnedGroup(Group* owned, std::string_view name) {
    return owned == nullptr ? nullptr : vexmor::parquet::FindField(*owned, name)->As<Group>();
  }

 private:
  vexmor::Result<std::optional<std::string>> String(std::string_view name) {
    if (owned_ != nullptr) {
      // The row is handed over: its string is moved out rather than copied.
      if (Value* v = vexmor::parquet::FindField(*owned_, name); v != nullptr && v->As<std::string>() != nullptr) {
        // Each string can be read once only, because the field is left in a moved-from state. A
        // row that fails halfway has therefore already lost strings and cannot be decoded again.
        return std::move(*v->As<std::string>());
      }
    }
    return pq::ReadString(g_, name);  // none, or the type error
  }

  // A field that is absent leaves its target untouched: a plain member keeps the default it was
  // constructed with, and an optional one stays empty. Callers therefore pass freshly made
  // targets. An earlier error also leaves the target alone, so a chain needs just one check, in
  // Done.
  template <typename T, typename Out>
  FieldReader& Read(vexmor::Result<std::optional<T>> r, Out& out) {
    if (err_) return *this;
    if (!r) {
      err_ = r.error();
    } else if (*r) {
      out = std::move(**r);
    }
    return *this;
  }
  const Group& g_;
  Group* const owned_;
  Error err_;
};

// An operation parameter as its default text: strings unchanged, numbers in decimal, booleans.
std::string ParameterText(const nlohmann::json& v) {
  // Strings are handled before the general dump, which would put them in quotes. Arrays and
  // objects do reach the dump and become JSON text. The type is lost on the way: the boolean true
  // and the string "true" give the same text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return vexmor::text::FormatFloat(v.get<double>());
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// An empty appId or a negative version counts as unset and gets no column, whereas version 0 is a
// real version and is written. On reading, a missing column leaves the member at its default.
void WriteAction(const action::SetTransaction& t, Group& g) {
  FieldWriter w(g);
  if (!t.AppId.empty()) w.Str("appId", t.AppId);
  if (t.Version >= 0) w.I64("version", t.Version);
  w.I64("lastUpdated", t.LastUpdated);
}

// The deletion vector and row ids that close both file groups, so that a checkpoint keeps which
// rows of a file are deleted.
template <typename File>
void WriteRowTracking(const File& f, Group& g) {
  if (f.DeletionVector) {
    const action::DeletionVector& dv = *f.DeletionVector;
    Group group;
    FieldWriter w(group);
    w.Str("storageType", dv.StorageType).Str("pathOrInlineDv", dv.PathOrInlineDv);
    // The writer has no optional form for 32-bit fields, so absence is tested here; writing 0
    // instead would turn "no offset" into a real position.
    if (dv.Offset) w.I32("offset", *dv.Offset);
    w.I32("sizeInBytes", dv.SizeInBytes).I64("cardinality", dv.Cardinality);
    // The group is moved into the row only after its last field, as the writer above still refers
    // to it.
    g.push_back({"deletionVector", Value{std::move(group)}});
  }
  FieldWriter(g).I64("baseRowId", f.BaseRowId).I64("defaultRowCommitVersion", f.DefaultRowCommitVersion);
}

void WriteAction(const action::AddFile& a, Group& g) {
  FieldWriter w(g);
  w.Str("path", a.Path)
      .Bool("dataChange", a.DataChange)
      .I64("size", a.Size)
      .I64("modificationTime", a.ModificationTime);
  // A required column: an add read back from a checkpoint has none when it had no partition values,
  // and must still be written to the next checkpoint.
  w.Map("partitionValues", a.PartitionValues.value_or(action::PartitionMap{}));
  // An add without statistics holds an empty string. Leaving the column out keeps readers from
  // parsing as JSON something that is not JSON.
  if (!a.Stats.empty()) w.Str("stats", a.Stats);
  w.MapWithEntries("tags", a.Tags);
  WriteRowTracking(a, g);
}

// Unlike an add, a remove keeps absent partition values absent instead of replacing them by an
// empty map. Its stats are not written, although ReadAction accepts them, so they do not survive
// from one checkpoint to the next.
void WriteAction(const action::RemoveFile& r, Group& g) {
  FieldWriter(g)
      .Str("path", r.Path)
      .Bool("dataChange", r.DataChange)
      .Bool("extendedFileMetadata", r.ExtendedFileMetadata)
      .I64("deletionTimestamp", r.DeletionTimestamp)
      .Map("partitionValues", r.PartitionValues)
      .Map("tags", r.Tags)
      .I64("size", r.Size);
  WriteRowTracking(r, g);
}

void WriteAction(const action::Metadata& m, Group& g) {
  Group format;
  FieldWriter(format).Str("provider", m.Format.Proviver).Map("options", m.Format.Options);
  FieldWriter w(g);
  w.Str("id", m.ID).Str("name", m.Name).Str("description", m.Description);
  // Written even when the provider is empty, because Unmarshal refuses a metaData group without
  // this field. Pushing to the group directly between calls on the writer is fine: the writer
  // refers to the group itself, not to an element that could move as it grows.
  g.push_back({"format", Value{std::move(format)}});
  w.Str("schemaString", m.SchemaString);
  pq::MarshalList(g, "partitionColumns", m.PartitionColumns);
  w.Map("configuration", m.Configuration).I64("createdTime", m.CreatedTime);
}

void WriteAction(const action::Protocol& p, Group& g) {
  FieldWriter(g).I32("minReaderVersion", p.MinReaderVersion).I32("minWriterVersion", p.MinWriterVersion);
  // Only presence is tested, so a list that is present but empty is still passed on to be written,
  // unlike tags, where empty counts as absent.
  if (p.ReaderFeatures) pq::MarshalListAlways(g, "readerFeatures", *p.ReaderFeatures);
  if (p.WriterFeatures) pq::MarshalListAlways(g, "writerFeatures", *p.WriterFeatures);
}

void WriteAction(const action::AddCDCFile& c, Group& g) {
  FieldWriter(g)
      .Str("path", c.Path)
      .I64("size", c.Size)
      .Map("partitionValues", c.PartitionValues.value_or(action::PartitionMap{}))  // required, as for adds
      .MapWithEntries("tags", c.Tags);
}

void WriteAction(const action::CommitInfo& c, Group& g) {
  action::StringMap params;
  // The column maps strings to strings, so each JSON value is flattened to text: {"mode":
  // "Append", "n": 3} becomes "Append" and "3". Absent parameters end up as an empty map.
  for (const auto& [k, v] : c.OperationParameters.value_or(action::JsonMap{})) params[k] = ParameterText(v);
  FieldWriter w(g);
  w.I64("timestamp", c.Timestamp).Str("operation", c.Operation).Map("operationParameters", params);
  w.I64("version", c.Version).Str("userId", c.UserID).Str("userName", c.UserName).Str("clusterId", c.ClusterId);
  w.I64("readVersion", c.ReadVersion).Str("isolationLevel", c.IsolationLevel).Bool("isBlindAppend", c.IsBlindAppend);
  w.Str("userMetadata", c.UserMetadata).Str("engineInfo", c.EngineInfo).Map("operationMetrics", c.OperationMetrics);
  w.MapWithEntries("tags", c.Tags);
  if (c.Job) {
    Group job;
    FieldWriter(job)
        .Str("jobId", c.Job->JobID)
        .Str("jobName", c.Job->JobName)
        .Str("jobOwnerId", c.Job->JobOwnerId)
        .Str("runId", c.Job->RunId)
        .Str("triggerType", c.Job->TriggerType);
    g.push_back({"job", Value{std::move(job)}});
  }
  if (c.Notebook) g.push_back({"notebook", Value{Group{{"notebookId", Value{c.Notebook->NotebookId}}}}});
}

void WriteAction(const action::DomainMetadata& d, Group& g) {
  FieldWriter(g).Str("domain", d.Domain).Str("configuration", d.Configuration).Bool("removed", d.Removed);
}

// The result tells whether the member was there, not whether writing succeeded; true is what ends
// the chain in MarshalParquet.
template <typename T>
bool WriteIfPresent(const std::optional<T>& member, std::string_view name, vexmor::parquet::Row* row) {
  if (!member) return false;
  Group g;
  WriteAction(*member, g);
  row->push_back({std::string(name), Value{std::move(g)}});
  return true;
}

// The vector is created inside the callback, which runs only when the row has the group. A file
// without one keeps an empty optional, rather than a default vector that would claim to describe
// deleted rows.
void ReadDeletionVector(FieldReader& r, std::optional<action::DeletionVector>& out) {
  r.Sub("deletionVector", [&](FieldReader& f) {
    auto& dv = out.emplace();
    f.Str("storageType", dv.StorageType)
        .Str("pathOrInlineDv", dv.PathOrInlineDv)
        .I32("offset", dv.Offset)
        .I32("sizeInBytes", dv.SizeInBytes)
        .I64("cardinality", dv.Cardinality);
  });
}

void ReadAction(FieldReader& r, action::SetTransaction& t) {
  r.Str("appId", t.AppId).I64("version", t.Version).I64("lastUpdated", t.LastUpdated);
}

void ReadAction(FieldReader& r, action::AddFile& a) {
  r.Str("path", a.Path)
      .Bool("dataChange", a.DataChange)
      .I64("size", a.Size)
      .I64("modificationTime", a.ModificationTime);
  r.Map("partitionValues", a.PartitionValues).Str("stats", a.Stats).Map("tags", a.Tags);
  ReadDeletionVector(r, a.DeletionVector);
  r.I64("baseRowId", a.BaseRowId).I64("defaultRowCommitVersion", a.DefaultRowCommitVersion);
}

void ReadAction(FieldReader& r, action::RemoveFile& a) {
  r.Str("path", a.Path).Bool("dataChange", a.DataChange).I64("deletionTimestamp", a.DeletionTimestamp);
  r.Bool("extendedFileMetadata", a.ExtendedFileMetadata).Map("partitionValues", a.PartitionValues).I64("size", a.Size);
  r.Map("tags", a.Tags).Str("stats", a.Stats);
  ReadDeletionVector(r, a.DeletionVector);
  r.I64("baseRowId", a.BaseRowId).I64("defaultRowCommitVersion", a.DefaultRowCommitVersion);
}

void ReadAction(FieldReader& r, action::Metadata& m) {
  r.Str("id", m.ID).Str("name", m.Name).Str("description", m.Description).Str("schemaString", m.SchemaString);
  r.Map("configuration", m.Configuration).I64("createdTime", m.CreatedTime);
  // A missing format would pass silently here and leave the provider at its default, which is why
  // Unmarshal checks for the field before calling this.
  r.Sub("format", [&](FieldReader& f) { f.Str("provider", m.Format.Proviver).Map("options", m.Format.Options); });
  r.List("partitionColumns", m.PartitionColumns);
}

void ReadAction(FieldReader& r, action::Protocol& p) {
  r.I32("minReaderVersion", p.MinReaderVersion).I32("minWriterVersion", p.MinWriterVersion);
  r.List("readerFeatures", p.ReaderFeatures).List("writerFeatures", p.WriterFeatures);
}

void ReadAction(FieldReader& r, action::AddCDCFile& c) {
  r.Str("path", c.Path).I64("size", c.Size).Map("partitionValues", c.PartitionValues).Map("tags", c.Tags);
}

void ReadAction(FieldReader& r, action::CommitInfo& c) {
  action::OptMap params;
  r.I64("version", c.Version).I64("timestamp", c.Timestamp).Str("userId", c.UserID).Str("userName", c.UserName);
  r.Str("operation", c.Operation).Map("operationParameters", params);
  // Tested apart from the loop so that a map that is present but empty stays present. The values
  // come back as JSON strings whatever they were before: a 3 written from a commit returns as "3".
  if (params) {
    c.OperationParameters.emplace();
    for (auto& [k, v] : *params) (*c.OperationParameters)[k] = std::move(v);
  }
  r.Str("clusterId", c.ClusterId).I64("readVersion", c.ReadVersion).Bool("isBlindAppend", c.IsBlindAppend);
  r.Str("isolationLevel", c.IsolationLevel).Map("operationMetrics", c.OperationMetrics);
  r.Str("userMetadata", c.UserMetadata).Str("engineInfo", c.EngineInfo).Map("tags", c.Tags);
  r.Sub("job", [&](FieldReader& f) {
    auto& j = c.Job.emplace();
    f.Str("jobId", j.JobID).Str("jobName", j.JobName).Str("jobOwnerId", j.JobOwnerId).Str("runId", j.RunId);
    f.Str("triggerType", j.TriggerType);
  });
  r.Sub("notebook", [&](FieldReader& f) { f.Str("notebookId", c.Notebook.emplace().NotebookId); });
}

void ReadAction(FieldReader& r, action::DomainMetadata& d) {
  r.Str("domain", d.Domain).Str("configuration", d.Configuration).Bool("removed", d.Removed);
}

// Reads the named group into member when the row has it; true when it did (or failed).
template <typename T>
bool ReadIfPresent(const vexmor::parquet::Row& row, vexmor::parquet::Row* owned, std::string_view name,
                   std::optional<T>& member, Error* err) {
  auto g = pq::ReadGroup(row, name);
  if (!g) {
    *err = g.error();
    return true;
  }
  // A null column means that the row holds another kind of action. Returning false lets the caller
  // try the next name, whereas true ends its search and leaves the outcome in err.
  if (*g == nullptr) return false;
  FieldReader r(**g, FieldReader::OwnedGroup(owned, name));
  // The member is created before its fields are read, so after an error the action holds a partly
  // filled member and should be discarded.
  ReadAction(r, member.emplace());
  *err = r.Done();
  return true;
}

}  // namespace

Error MarshalParquet(const action::SingleAction& a, vexmor::parquet::Row* row) {
  // The operators stop at the first member written, which keeps a row to one action: with both Add
  // and Remove set, only "add" is written.
  WriteIfPresent(a.Txn, "txn", row) || WriteIfPresent(a.Add, "add", row) || WriteIfPresent(a.Remove, "remove", row) ||
      WriteIfPresent(a.MetaData, "metaData", row) || WriteIfPresent(a.Protocol, "protocol", row) ||
      WriteIfPresent(a.Cdc, "cdc", row) || WriteIfPresent(a.CommitInfo, "commitInfo", row) ||
      WriteIfPresent(a.DomainMetadata, "domainMetadata", row);
  return {};
}

namespace {

// owned is row itself when its strings may be moved out, else null.
Error Unmarshal(action::SingleAction* a, const vexmor::parquet::Row& row, vexmor::parquet::Row* owned) {
  Error err;
  // The chain is broken off here so that the check of metaData runs in its place in the order; a
  // row already decoded as txn, add or remove never reaches it.
  if (ReadIfPresent(row, owned, "txn", a->Txn, &err) || ReadIfPresent(row, owned, "add", a->Add, &err) ||
      ReadIfPresent(row, owned, "remove", a->Remove, &err)) {
    return err;
  }
  // A null metaData counts as absent and must not be refused for lacking a format, since rows of
  // other kinds may carry the column as null.
  if (const vexmor::parquet::Value* m = vexmor::parquet::FindField(row, "metaData"); m != nullptr && !m->IsNull()) {
    // format is required: a metaData group without it is refused, as the field access would.
    auto g = pq::ReadGroup(row, "metaData");
    if (!g) return g.error();
    // The group can be dereferenced because the value is known not to be null and ReadGroup has
    // accepted its type.
    if (vexmor::parquet::FindField(**g, "format") == nullptr) {
      // Carrying the field type error as cause lets callers recognise this failure in the same way
      // as a column of the wrong type.
      return vexmor::errors::WithCauses("field format is missing from metaData", {pq::ErrFieldType});
    }
  }
  if (ReadIfPresent(row, owned, "metaData", a->MetaData, &err) ||
      ReadIfPresent(row, owned, "protocol", a->Protocol, &err) || ReadIfPresent(row, owned, "cdc", a->Cdc, &err) ||
      ReadIfPresent(row, owned, "commitInfo", a->CommitInfo, &err) ||
      ReadIfPresent(row, owned, "domainMetadata", a->DomainMetadata, &err)) {
    return err;
  }
  return {};
}

}  // namespace

Error UnmarshalParquet(action::SingleAction* a, const vexmor::parquet::Row& row) { return Unmarshal(a, row, nullptr); }

// Inside the function the row is an ordinary lvalue, so it can be passed both as the view to read
// and as the owner to move from. Both must be the same object, because groups are checked through
// the first and then looked up unchecked through the second.
Error UnmarshalParquet(action::SingleAction* a, vexmor::parquet::Row&& row) { return Unmarshal(a, row, &row); }

}  // namespace deltorn::checkpoint
