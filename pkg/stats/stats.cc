/*
 * Turns usage records into JSON for sending and into readable text for trace lines, strips or
 * hashes their identifying fields, and keeps a process-wide list of counters. Both encoders share
 * WriteList, which keeps an absent list distinct from an empty one. The counter list is reached
 * only under its mutex, by NewUsageCounter to add and by UsageCounters to copy.
 */
#include "pkg/stats/stats.h"

#include <xxhash.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/gojson/gojson.h"

namespace vexmor::stats {

namespace {

constexpr std::string_view kClientPrefix = "vexmor-";

// Writes keys into an object that the caller has already opened and will close, which is how a
// metric's "value" ends up beside the event's own keys. Class and name are written even when
// empty.
void WriteEvent(gojson::Writer& w, const Event& e) {
  w.Key("class").String(e.Class);
  w.Key("name").String(e.Name);
  // The order of this table is the order of the keys in the output. The pointers refer into e and
  // are used only during this call.
  const std::pair<std::string_view, const std::string*> optional[] = {
      {"repository", &e.Repository},        {"ref", &e.Ref},
      {"source_ref", &e.SourceRef},         {"user_id", &e.UserID},
      {"principal_type", &e.PrincipalType}, {"subject", &e.Subject},
      {"session_id", &e.SessionID},         {"client", &e.Client},
  };
  for (const auto& [key, value] : optional) {
    if (!value->empty()) w.Key(key).String(*value);
  }
}

// An absent list becomes null, and a present but empty one becomes [].
template <typename T, typename WriteItem>
void WriteList(gojson::Writer& w, const std::optional<std::vector<T>>& list, WriteItem write_item) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) write_item(item);
  w.EndArray();
}

std::string DescribeEvent(const Event& e) {
  return fmt::format(
      "{{Class:{} Name:{} Repository:{} Ref:{} SourceRef:{} UserID:{} PrincipalType:{} Subject:{} SessionID:{} "
      "Client:{}}}",
      e.Class, e.Name, e.Repository, e.Ref, e.SourceRef, e.UserID, e.PrincipalType, e.Subject, e.SessionID, e.Client);
}

// The mutex is created on first use and never deleted, so it stays usable while other static
// objects are destroyed at exit. The same holds for the list below.
std::mutex& CountersMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
// Callers must hold CountersMutex for as long as they use the returned reference.
std::vector<std::shared_ptr<UsageCounter>>& Counters() {
  static auto* counters = new std::vector<std::shared_ptr<UsageCounter>>();
  return *counters;
}

}  // namespace

Event Event::ClearExtended() const {
  // Fields not named here stay empty, PrincipalType among them. Client is then restored only on a
  // case-sensitive prefix match, so "my-vexmor-tool" is dropped.
  Event out{.Class = Class, .Name = Name};
  if (Client.starts_with(kClientPrefix)) out.Client = Client;
  return out;
}

Event Event::HashExtended() const {
  Event out = *this;
  // Empty fields stay empty, since HashMetricValue maps "" to "", and the encoder therefore still
  // leaves them out.
  for (std::string* field : {&out.Repository, &out.Ref, &out.SourceRef, &out.UserID, &out.Subject, &out.SessionID}) {
    *field = HashMetricValue(*field);
  }
  return out;
}

std::string EncodeInputEvent(const InputEvent& event) {
  gojson::Writer w;
  w.BeginObject();
  w.Key("installation_id").String(event.InstallationID);
  w.Key("process_id").String(event.ProcessID);
  w.Key("time").String(event.Time);
  w.Key("metrics");
  // One metric comes out as {"class":"c","name":"n","value":1} when its optional fields are empty.
  WriteList(w, event.Metrics, [&](const Metric& m) {
    w.BeginObject();
    WriteEvent(w, m.Event);
    w.Key("value").Uint(m.Value);
    w.EndObject();
  });
  w.EndObject();
  return w.Take();
}

std::string EncodeMetadata(const Metadata& metadata) {
  gojson::Writer w;
  w.BeginObject();
  w.Key("installation_id").String(metadata.InstallationID);
  w.Key("entries");
  WriteList(w, metadata.Entries, [&](const MetadataEntry& e) {
    w.BeginObject().Key("name").String(e.Name).Key("value").String(e.Value).EndObject();
  });
  w.EndObject();
  return w.Take();
}

std::string DescribeMetrics(const std::optional<std::vector<Metric>>& metrics) {
  std::vector<std::string> items;
  if (metrics) {
    for (const auto& m : *metrics)
      items.push_back(fmt::format("{{Event:{} Value:{}}}", DescribeEvent(m.Event), m.Value));
  }
  // Absent and empty lists both print as [] here, unlike in the JSON form.
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string DescribeMetadata(const Metadata& metadata) {
  std::vector<std::string> entries;
  if (metadata.Entries) {
    for (const auto& e : *metadata.Entries) entries.push_back(fmt::format("{{Name:{} Value:{}}}", e.Name, e.Value));
  }
  return fmt::format("{{InstallationID:{} Entries:[{}]}}", metadata.InstallationID, fmt::join(entries, " "));
}

std::string HashMetricValue(std::string_view value) {
  if (value.empty()) return "";
  // The width is a minimum of two, so the length varies: a hash of 0xa prints as "0a" and one of
  // 0xab12 as "ab12". Equal texts give equal digits, so hashed values can still be grouped.
  return fmt::format("{:02x}", XXH64(value.data(), value.size(), 0));
}

std::shared_ptr<UsageCounter> NewUsageCounter() {
  auto counter = std::make_shared<UsageCounter>();
  std::lock_guard lock(CountersMutex());
  // The list shares ownership, so a counter and its total remain after the caller lets go of its
  // pointer.
  Counters().push_back(counter);
  return counter;
}

std::vector<std::shared_ptr<UsageCounter>> UsageCounters() {
  std::lock_guard lock(CountersMutex());
  // The vector is copied before the lock is released. Counters added later are missing from the
  // copy, but those in it are shared, so Load still shows their current counts.
  return Counters();
}

}  // namespace vexmor::stats
