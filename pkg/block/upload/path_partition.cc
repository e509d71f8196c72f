/*
 * Builds the provider that names upload partitions, and the ids used as those names. Options edit
 * a PathProviderConfig in the order given, so a later one wins; the provider then reads its clock
 * once on construction, and newDescendingID turns that time into the partition id. An id packs 4
 * bytes of time, 3 of host hash, 2 of process id and 3 of counter. The last three come from one
 * process-wide object shared by all callers.
 */
#include "pkg/block/upload/path_partition.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/ids/ids.h"

namespace vexmor::block::upload {

namespace {

// 4000-01-01T00:00:00Z.
constexpr std::chrono::seconds kDescendingEpoch{64060588800};

// What makes ids of one second unique: the host, the process and a counter from a random start.
struct Process {
  Process() {
    // Zero-filled and one byte longer than the length passed, so the name is terminated even when
    // gethostname cuts it short.
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    const size_t h = std::hash<std::string>{}(host);
    machine = {static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
    pid = static_cast<uint16_t>(::getpid());
    uint32_t start = 0;
    (void)ids::SecureRandom(&start, sizeof start);
    // A random start makes it unlikely that a later process with the same host and process id
    // repeats an id within one second.
    counter = start;
  }
  std::array<uint8_t, 3> machine{};
  uint16_t pid = 0;
  std::atomic<uint32_t> counter{0};
};

Process& ThisProcess() {
  // Built on first use; the language runs this initialization once even when threads race to it.
  static Process p;
  return p;
}

}  // namespace

// The value is captured by copy, so the option can outlive this call and be applied to more than
// one config.
PathProviderOption WithPathProviderSize(int64_t size) {
  return [size](PathProviderConfig& c) { c.Size = size; };
}
PathProviderOption WithPathProviderInterval(std::chrono::nanoseconds interval) {
  return [interval](PathProviderConfig& c) { c.Interval = interval; };
}
PathProviderOption WithPathProviderPrefix(std::string prefix) {
  return [prefix](PathProviderConfig& c) { c.Prefix = prefix; };
}
PathProviderOption WithPathProviderClock(std::shared_ptr<clock::Clock> clock) {
  return [clock](PathProviderConfig& c) { c.TellTime = clock; };
}

std::string newDescendingID(clock::TimePoint tm) {
  const auto seconds = kDescendingEpoch - std::chrono::duration_cast<std::chrono::seconds>(tm.time_since_epoch());
  // The cast keeps the low 32 bits. A time of 1,700,000,000 s leaves 62,360,588,800 s, kept as
  // 2,231,046,656; one second later gives 2,231,046,655, which is smaller and so sorts first.
  const auto t = static_cast<uint32_t>(seconds.count());
  Process& p = ThisProcess();
  // Atomic, so concurrent calls get different numbers. The low 24 bits go into the id.
  const uint32_t n = p.counter.fetch_add(1) + 1;
  const std::array<uint8_t, 12> id = {static_cast<uint8_t>(t >> 24),
                                      static_cast<uint8_t>(t >> 16),
                                      static_cast<uint8_t>(t >> 8),
                                      static_cast<uint8_t>(t),
                                      p.machine[0],
                                      p.machine[1],
                                      p.machine[2],
                                      static_cast<uint8_t>(p.pid >> 8),
                                      static_cast<uint8_t>(p.pid),
                                      static_cast<uint8_t>(n >> 16),
                                      static_cast<uint8_t>(n >> 8),
                                      static_cast<uint8_t>(n)};
  // The 96 bits, most significant first, in groups of five (the last padded with zeros), written
  // with the base-32 digits in sorting order.
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : id) {
    // At most 4 bits are left over before a byte is added, so 12 bits are enough; older bits
    // shifted out of acc have already been written.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kDigits[(acc >> bits) & 0x1f];
    }
  }
  // 96 bits make 19 full digits and leave 1 bit, which is shifted up by 4 to form the 20th.
  out += kDigits[(acc << (5 - bits)) & 0x1f];
  return out;
}

// Members are initialized in declaration order: config_ takes the argument, timestamp_ reads the
// clock from config_, and partition_ uses timestamp_. Reordering the fields would break this.
// TellTime must not be null.
PathPartitionProvider::PathPartitionProvider(PathProviderConfig config)
    : config_(std::move(config)), timestamp_(config_.TellTime->Now()), partition_(newDescendingID(timestamp_)) {}

std::string PathPartitionProvider::Partition() const {
  std::lock_guard lock(mu_);
  return partition_;
}

std::shared_ptr<PathPartitionProvider> NewPathPartitionProvider(const std::vector<PathProviderOption>& options) {
  PathProviderConfig config;
  for (const auto& option : options) option(config);
  return std::make_shared<PathPartitionProvider>(std::move(config));
}

const std::shared_ptr<PathPartitionProvider>& DefaultPathPartitionProvider() {
  static const std::shared_ptr<PathPartitionProvider> provider = NewPathPartitionProvider();
  return provider;
}

}  // namespace vexmor::block::upload
