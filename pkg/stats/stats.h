#pragma once
// Usage statistics: the records a vexmor server reports about its use, and the senders and
// collectors that deliver them. This service builds one sender at start-up and reports nothing
// through it; the records, their JSON forms and the senders keep the wire form that statistics
// endpoints read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::httpclient {
class Doer;
}

namespace vexmor::stats {

inline const Error ErrSendError = errors::New("stats: send error");
inline const Error ErrNoInstallationID =
    errors::WithCauses("installation ID is missing: " + ErrSendError.Message(), {ErrSendError});

// A usage event. Repository through SessionID are the extended fields: they may identify a
// user or their data, so they are cleared or hashed before an event leaves the installation.
struct Event {
  std::string Class{};
  std::string Name{};
  std::string Repository{};
  std::string Ref{};
  std::string SourceRef{};
  std::string UserID{};
  std::string PrincipalType{};
  std::string Subject{};
  std::string SessionID{};
  std::string Client{};

  // A copy without the extended fields, keeping Client only when it names one of the product's
  // own clients ("vexmor-" at its start).
  Event ClearExtended() const;
  // A copy with Repository, Ref, SourceRef, UserID, Subject and SessionID hashed
  // (HashMetricValue); Class, Name, PrincipalType and Client kept.
  Event HashExtended() const;
};

// A count of one event.
struct Metric {
  stats::Event Event{};
  uint64_t Value = 0;

  Metric ClearExtended() const { return {Event.ClearExtended(), Value}; }
  Metric HashExtended() const { return {Event.HashExtended(), Value}; }
};

// The body posted to "<address>/events". An absent metrics list is written as null.
struct InputEvent {
  std::string InstallationID{};
  std::string ProcessID{};
  std::string Time{};  // as the caller formats it
  std::optional<std::vector<Metric>> Metrics{};
};

struct MetadataEntry {
  std::string Name{};
  std::string Value{};
};

// The body posted to "<address>/installation".
struct Metadata {
  std::string InstallationID{};
  std::optional<std::vector<MetadataEntry>> Entries{};
};

// The JSON forms, keys in the records' order, extended fields left out when empty.
std::string EncodeInputEvent(const InputEvent& event);
std::string EncodeMetadata(const Metadata& metadata);
// Forms that show the field names, as trace lines print the records.
std::string DescribeMetrics(const std::optional<std::vector<Metric>>& metrics);
std::string DescribeMetadata(const Metadata& metadata);

// "" for "", else the XXH64 (seed 0) of the text in lower-case hex, without leading zeros but at
// least two digits.
std::string HashMetricValue(std::string_view value);

// Delivers records to a statistics endpoint. Safe for concurrent use.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error SendEvent(const Context& ctx, const InputEvent& event) = 0;
  virtual Error UpdateMetadata(const Context& ctx, const Metadata& metadata) = 0;
};

// Posts the records as JSON to its address followed by "/events" or "/installation" (plain
// concatenation: an address ending in "/" gives "//events"), through a retrying client that sends
// a request at most three times and logs its progress at trace level. A status from 200 to 299 is
// success; the answer's body is never read. Every failure wraps ErrSendError, except a record that
// cannot be encoded.
class HTTPSender final : public Sender {
 public:
  HTTPSender(std::string addr, std::shared_ptr<httpclient::Doer> client);
  Error SendEvent(const Context& ctx, const InputEvent& event) override;
  // An empty installation id fails with ErrNoInstallationID before anything is sent.
  Error UpdateMetadata(const Context& ctx, const Metadata& metadata) override;

  const std::string& Address() const { return addr_; }

 private:
  Error post(const Context& ctx, std::string_view path, std::string body);

  const std::string addr_;
  const std::shared_ptr<httpclient::Doer> client_;
};

// addr is the base address of the statistics endpoint, used as given. transport: the client the
// retrying layer sends through; null for the system's pooled HTTP client.
std::shared_ptr<HTTPSender> NewHTTPSender(std::string addr, const logging::Logger& logger,
                                          std::shared_ptr<httpclient::Doer> transport = nullptr);

// Writes each record as a trace line, when trace level is on, and never fails.
class DummySender final : public Sender {
 public:
  explicit DummySender(logging::Logger logger) : Logger(std::move(logger)) {}
  Error SendEvent(const Context& ctx, const InputEvent& event) override;
  Error UpdateMetadata(const Context& ctx, const Metadata& metadata) override;

  const logging::Logger Logger;
};

// Gathers events inside a server before they are sent.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Close() = 0;
  virtual void CollectEvent(const Event& event) = 0;
  virtual void CollectEvents(const Event& event, uint64_t count) = 0;
  virtual void CollectMetadata(const Metadata& metadata) = 0;
  virtual void SetInstallationID(std::string_view installation_id) = 0;
};

// Drops everything: the collector of a component that reports nothing.
class NullCollector final : public Collector {
 public:
  void Close() override {}
  void CollectEvent(const Event&) override {}
  void CollectEvents(const Event&, uint64_t) override {}
  void CollectMetadata(const Metadata&) override {}
  void SetInstallationID(std::string_view) override {}
};

// A count changed from any thread.
class UsageCounter {
 public:
  void Add(int64_t n) { count_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Load() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0};
};

// A counter at 0, also kept in the list of UsageCounters().
std::shared_ptr<UsageCounter> NewUsageCounter();
std::vector<std::shared_ptr<UsageCounter>> UsageCounters();

}  // namespace vexmor::stats
