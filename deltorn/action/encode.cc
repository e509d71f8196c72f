// Encoding actions as log lines: fields in a fixed order, map keys ascending, no blanks, and texts
// escaped as the log's other writers escape them (<, >, &, U+2028 and U+2029 as \u escapes).

#include <cmath>

#include "deltorn/action/action.h"
#include "deltorn/errno/errno.h"
#include "platform/gojson/document.h"

namespace deltorn::action {

namespace {

using vexmor::gojson::Writer;

// An absent map becomes null and a present but empty one becomes {}, so both forms keep the key
// that the caller has already written.
void Map(Writer& w, const OptMap& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *m) w.Key(k).String(v);
  w.EndObject();
}

// Here each value can be absent as well as the whole map: {"d": absent, "e": ""} is written as
// {"d":null,"e":""}, which keeps a null partition value apart from an empty one.
void Map(Writer& w, const OptPartitionMap& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *m) {
    w.Key(k);
    if (v) {
      w.String(*v);
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

// Follows the same rule as Map: an absent list is null and an empty one is []. Items keep their
// stored order.
void List(Writer& w, const OptList& l) {
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *l) w.String(s);
  w.EndArray();
}

// Fields written "when set": left out when empty, false, zero or absent.
void StringIfSet(Writer& w, std::string_view key, const std::string& v) {
  // The test comes before Key, so a key goes out only when its value follows.
  if (!v.empty()) w.Key(key).String(v);
}
// A plain integer cannot tell "unset" from 0, so a zero is dropped; a field whose zero matters has
// to go through Optional instead.
void IntIfSet(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void MapIfSet(Writer& w, std::string_view key, const OptMap& m) {
  // Absent and empty maps both vanish here, unlike with Map. The argument w.Key(key) is evaluated
  // before Map runs, which puts the key ahead of the value.
  if (m && !m->empty()) Map(w.Key(key), m);
}
void ListIfSet(Writer& w, std::string_view key, const OptList& l) {
  if (l && !l->empty()) List(w.Key(key), l);
}
// Optional values are written whenever present, even holding zero, false or "".
template <typename T>
void Optional(Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  // The bool test has to stand before the last branch, because a bool would convert silently and
  // be written as an integer. Whatever else T is must be acceptable to Int.
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(*v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(*v);
  } else {
    w.Int(*v);
  }
}

// Opens its own object because it is nested inside a file record. The Write overloads for whole
// records emit members only and rely on Json for the enclosing braces.
void Write(Writer& w, const DeletionVector& dv) {
  w.BeginObject();
  w.Key("storageType").String(dv.StorageType);
  w.Key("pathOrInlineDv").String(dv.PathOrInlineDv);
  Optional(w, "offset", dv.Offset);
  w.Key("sizeInBytes").Int(dv.SizeInBytes);
  w.Key("cardinality").Int(dv.Cardinality);
  w.EndObject();
}

// The deletion vector and row ids that close both file records.
template <typename File>
void RowTail(Writer& w, const File& f) {
  // An absent vector leaves the key out altogether instead of writing null. A row id of 0 is still
  // written, since Optional looks at presence alone.
  if (f.DeletionVector) Write(w.Key("deletionVector"), *f.DeletionVector);
  Optional(w, "baseRowId", f.BaseRowId);
  Optional(w, "defaultRowCommitVersion", f.DefaultRowCommitVersion);
}

void Write(Writer& w, const SetTransaction& t) {
  w.Key("appId").String(t.AppId);
  w.Key("version").Int(t.Version);
  Optional(w, "lastUpdated", t.LastUpdated);
}

// partitionValues is written even when absent, as null, while empty stats and tags are dropped.
// The order of the statements is the order of the fields in the line, so moving one changes the
// output text.
void Write(Writer& w, const AddFile& a) {
  w.Key("path").String(a.Path);
  w.Key("dataChange").Bool(a.DataChange);
  Map(w.Key("partitionValues"), a.PartitionValues);
  w.Key("size").Int(a.Size);
  w.Key("modificationTime").Int(a.ModificationTime);
  StringIfSet(w, "stats", a.Stats);
  MapIfSet(w, "tags", a.Tags);
  RowTail(w, a);
}

// The order differs from AddFile's: size follows partitionValues, and tags come before stats. size
// is optional here, so a removal without one has no such key.
void Write(Writer& w, const RemoveFile& r) {
  w.Key("path").String(r.Path);
  w.Key("dataChange").Bool(r.DataChange);
  Optional(w, "deletionTimestamp", r.DeletionTimestamp);
  // The key appears only with the value true; otherwise it is left out.
  if (r.ExtendedFileMetadata) w.Key("extendedFileMetadata").Bool(true);
  Map(w.Key("partitionValues"), r.PartitionValues);
  Optional(w, "size", r.Size);
  MapIfSet(w, "tags", r.Tags);
  StringIfSet(w, "stats", r.Stats);
  RowTail(w, r);
}

void Write(Writer& w, const Metadata& m) {
  w.Key("id").String(m.ID);
  StringIfSet(w, "name", m.Name);
  StringIfSet(w, "description", m.Description);
  // The format object is opened and closed by hand around its two members; everything after
  // EndObject belongs to the metadata record again.
  w.Key("format").BeginObject();
  w.Key("provider").String(m.Format.Proviver);
  Map(w.Key("options"), m.Format.Options);
  w.EndObject();
  w.Key("schemaString").String(m.SchemaString);
  List(w.Key("partitionColumns"), m.PartitionColumns);
  Map(w.Key("configuration"), m.Configuration);
  // Unlike the fields that go through Optional, this key stays when the time is absent, and its
  // value is then null.
  w.Key("createdTime").OptionalInt(m.CreatedTime);
}

// Both versions are written even when zero, but an empty feature list is dropped just like an
// absent one.
void Write(Writer& w, const Protocol& p) {
  w.Key("minReaderVersion").Int(p.MinReaderVersion);
  w.Key("minWriterVersion").Int(p.MinWriterVersion);
  ListIfSet(w, "readerFeatures", p.ReaderFeatures);
  ListIfSet(w, "writerFeatures", p.WriterFeatures);
}

void Write(Writer& w, const AddCDCFile& c) {
  w.Key("path").String(c.Path);
  w.Key("dataChange").Bool(c.DataChange);
  Map(w.Key("partitionValues"), c.PartitionValues);
  w.Key("size").Int(c.Size);
  // Uses Map and not MapIfSet, so absent tags give "tags":null here, where AddFile would omit the
  // key.
  Map(w.Key("tags"), c.Tags);
}

// The encoder refuses what JSON cannot express rather than writing null in its place.
vexmor::Error CheckFinite(const nlohmann::json& j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    return vexmor::errors::Errorf("unsupported value: {}", j.get<double>());
  }
  // Iterating a JSON object yields its values, so one loop serves arrays and objects alike, and a
  // NaN inside {"a":[1,NaN]} is found at the second level.
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (auto e = CheckFinite(item)) return e;
    }
  }
  return {};
}

// The one record writer that can fail, since its operation parameters hold arbitrary JSON. On an
// error the objects already begun stay open, so the caller must discard the writer's text.
vexmor::Error Write(Writer& w, const CommitInfo& c) {
  Optional(w, "version", c.Version);
  IntIfSet(w, "timestamp", c.Timestamp);
  Optional(w, "userId", c.UserID);
  Optional(w, "userName", c.UserName);
  StringIfSet(w, "operation", c.Operation);
  if (c.OperationParameters && !c.OperationParameters->empty()) {
    w.Key("operationParameters").BeginObject();
    for (const auto& [k, v] : *c.OperationParameters) {
      if (auto e = CheckFinite(v)) return e;
      vexmor::gojson::Write(w.Key(k), v);
    }
    w.EndObject();
  }
  // Presence decides whether the object is written, not its content: a job whose texts are all
  // empty gives "job":{}.
  if (c.Job) {
    w.Key("job").BeginObject();
    StringIfSet(w, "jobId", c.Job->JobID);
    StringIfSet(w, "jobName", c.Job->JobName);
    StringIfSet(w, "runId", c.Job->RunId);
    StringIfSet(w, "jobOwnerId", c.Job->JobOwnerId);
    StringIfSet(w, "triggerType", c.Job->TriggerType);
    w.EndObject();
  }
  if (c.Notebook) {
    w.Key("notebook").BeginObject();
    StringIfSet(w, "notebookId", c.Notebook->NotebookId);
    w.EndObject();
  }
  Optional(w, "clusterId", c.ClusterId);
  Optional(w, "readVersion", c.ReadVersion);
  Optional(w, "isolationLevel", c.IsolationLevel);
  Optional(w, "isBlindAppend", c.IsBlindAppend);
  MapIfSet(w, "operationMetrics", c.OperationMetrics);
  Optional(w, "userMetadata", c.UserMetadata);
  Optional(w, "engineInfo", c.EngineInfo);
  MapIfSet(w, "tags", c.Tags);
  Optional(w, "txnId", c.TxnId);
  return {};
}

void Write(Writer& w, const DomainMetadata& d) {
  w.Key("domain").String(d.Domain);
  w.Key("configuration").String(d.Configuration);
  w.Key("removed").Bool(d.Removed);
}

// Indexed by the position of the alternative held in Action, so the two orders must agree: AddFile
// has index 1 and gets "add", DomainMetadata has index 7 and gets "domainMetadata". A swap would
// still compile and label records wrongly.
constexpr std::string_view kKeys[] = {"txn",      "add", "remove",     "metaData",
                                      "protocol", "cdc", "commitInfo", "domainMetadata"};

}  // namespace

Result<std::string> Json(const Action& action) {
  Writer w;
  w.BeginObject().Key(kKeys[action.index()]).BeginObject();
  // The visitor needs one return type for all alternatives, so the writers that return nothing are
  // paired with an empty error.
  vexmor::Error failed = std::visit(
      [&w](const auto& record) -> vexmor::Error {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, CommitInfo>) {
          return Write(w, record);
        } else {
          Write(w, record);
          return {};
        }
      },
      action);
  // Checked before the two objects are closed; the partial text is dropped with w and does not
  // reach the caller.
  if (failed) return vexmor::Fail(err::JsonMarshalError(failed));
  w.EndObject().EndObject();
  return w.Take();
}

// Line i belongs to action i. The first failure ends the loop and discards the lines made so far,
// so a caller gets all of them or an error; no actions give an empty list.
Result<std::vector<std::string>> UtilFnMapToString(const std::vector<Action>& actions) {
  std::vector<std::string> lines;
  lines.reserve(actions.size());
  for (const auto& a : actions) {
    auto line = Json(a);
    if (!line) return vexmor::Fail(line.error());
    lines.push_back(std::move(*line));
  }
  return lines;
}

SingleAction Wrap(const Action& action) {
  SingleAction s;
  std::visit(
      [&s](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // The branches must be constexpr: the lambda is instantiated for each alternative, and
        // assigning one record type to another's member would not compile. One branch applies per
        // call, and the other members keep their defaults.
        if constexpr (std::is_same_v<T, SetTransaction>) s.Txn = r;
        if constexpr (std::is_same_v<T, AddFile>) s.Add = r;
        if constexpr (std::is_same_v<T, RemoveFile>) s.Remove = r;
        if constexpr (std::is_same_v<T, Metadata>) s.MetaData = r;
        if constexpr (std::is_same_v<T, Protocol>) s.Protocol = r;
        if constexpr (std::is_same_v<T, AddCDCFile>) s.Cdc = r;
        if constexpr (std::is_same_v<T, CommitInfo>) s.CommitInfo = r;
        if constexpr (std::is_same_v<T, DomainMetadata>) s.DomainMetadata = r;
      },
      action);
  return s;
}

}  // namespace deltorn::action
