// The client of one server, the cluster client, scripts and key slots.

#include <array>
#include <charconv>
#include <map>
#include <optional>

#include <openssl/sha.h>

#include "platform/redisclient/conn.h"

namespace vexmor::redisclient {

namespace {

constexpr int kMaxAttempts = 6;  // redirections and retries of one cluster command
constexpr uint16_t kSlots = 16384;
// A stale slot map (after MOVED or a failed connection) is read again at most this often.
constexpr auto kRefreshEvery = std::chrono::milliseconds(100);

// The server's text becomes both the message and the ServerError payload; the payload lets callers
// such as Script::Run tell a server's answer from a failed connection.
Error ServerErrorOf(const Reply& reply) { return errors::Typed(reply.str, ServerError{reply.str}); }

// The last reply of a round trip (earlier ones answer ASKING), an error reply as an error.
Result<Reply> LastReply(Result<std::vector<Reply>> replies) {
  if (!replies) return Fail(replies.error());
  Reply& reply = replies->back();
  if (reply.type == ReplyType::kError) return Fail(ServerErrorOf(reply));
  return std::move(reply);
}

std::string Encode(std::span<const std::string_view> args) {
  std::string request;
  AppendCommand(request, args);
  return request;
}

// Client of a single server. The key is ignored because there is no slot to choose, and
// DoOnMasters is a plain command because this server is the only master.
class NodeClient final : public Client {
 public:
  NodeClient(Address addr, std::shared_ptr<const Settings> settings)
      : pool_(std::make_shared<Pool>(std::move(addr), std::move(settings))) {}
  ~NodeClient() override { pool_->Close(); }

  Result<Reply> DoArgs(const Context& ctx, std::string_view, std::span<const std::string_view> args) override {
    return LastReply(pool_->RoundTrip(ctx, Encode(args), 1));
  }
  Error DoOnMasters(const Context& ctx, std::initializer_list<std::string_view> args) override {
    auto reply = Do(ctx, "", args);
    return reply ? Error{} : reply.error();
  }
  Error FillIdle(const Context& ctx) override { return pool_->FillIdle(ctx); }
  Error Close() override {
    pool_->Close();
    return {};
  }

 private:
  std::shared_ptr<Pool> pool_;
};

// A redirection answer: "MOVED <slot> <host:port>" or "ASK <slot> <host:port>".
std::optional<std::string> RedirectTarget(const std::string& text) {
  const size_t last = text.rfind(' ');
  if (last == std::string::npos || last + 1 >= text.size()) return std::nullopt;
  return text.substr(last + 1);
}

// Sends each command to the master of its key's slot, using a slot map that is read on first use
// and again after signs that it is out of date. A pool is shared between nodes_, which finds it by
// address, and the entries of slots_ that its server owns. mu_ is not held across a round trip,
// and where both mutexes are needed refresh_mu_ is taken first; keep that order to avoid a
// deadlock.
class ClusterClient final : public Client {
 public:
  ClusterClient(std::vector<Address> seeds, std::shared_ptr<const Settings> settings)
      : seeds_(std::move(seeds)), settings_(std::move(settings)), slots_(kSlots) {}
  ~ClusterClient() override { (void)Close(); }

  // Between attempts, node carries the decision made so far: null means look the slot up in the
  // map again, while a set pool is the target of a redirection and is used as it is.
  Result<Reply> DoArgs(const Context& ctx, std::string_view key, std::span<const std::string_view> args) override {
    const std::string request = Encode(args);
    const std::optional<uint16_t> slot = key.empty() ? std::nullopt : std::optional<uint16_t>(Slot(key));
    std::shared_ptr<Pool> node;
    bool asking = false;
    // The last TRYAGAIN or CLUSTERDOWN answer: when the attempts run out on one, that answer is the
    // error, not the redirections there were none of.
    std::optional<Reply> unavailable;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      if (!node) {
        auto found = NodeFor(ctx, slot);
        if (!found) return Fail(found.error());
        node = *std::move(found);
      }
      bool sent = false;
      // ASKING affects only the next command on the same connection, so both go out in one
      // request. Two replies are then expected, and the last one answers the command.
      auto replies =
          asking ? node->RoundTrip(ctx, kAsking + request, 2, &sent) : node->RoundTrip(ctx, request, 1, &sent);
      if (!replies) {
        MarkStale();
        // A command that never left may go to whichever node serves the slot now.
        if (!sent && !errors::Is(replies.error(), ErrClosed) && !ctx.Err() && attempt + 1 < kMaxAttempts) {
          node.reset();
          asking = false;
          continue;
        }
        // Reached when the command may have been sent, the client is closed, ctx has ended or the
        // attempts are used up. A command that may have been sent is not repeated: the server
        // could have run it already, and an INCR would count twice.
        return Fail(replies.error());
      }
      const Reply& reply = replies->back();
      if (reply.type == ReplyType::kError) {
        const bool moved = reply.str.starts_with("MOVED ");
        if (moved || reply.str.starts_with("ASK ")) {
          auto target = RedirectTarget(reply.str);
          auto pool = target ? PoolFor(*target) : Fail(errors::New("bad redirection"));
          if (!pool) return Fail(errors::Wrap(pool.error(), reply.str));
          node = *std::move(pool);
          // The cluster has moved on from its earlier refusal, so running out of attempts after
          // this counts as too many redirections.
          unavailable.reset();
          // ASK holds for this command only, while the slot is migrating, so the map stays
          // unchanged and the next attempt sends ASKING. MOVED means that the slot has a new
          // owner: its entry is corrected at once, and the whole map is marked stale because other
          // slots may have moved with it.
          asking = !moved;
          if (moved) {
            if (slot) SetSlot(*slot, node);
            MarkStale();
          }
          continue;
        }
        if (reply.str.starts_with("TRYAGAIN") || reply.str.starts_with("CLUSTERDOWN")) {
          unavailable = reply;
          MarkStale();
          // The pause grows by 20 ms per attempt: 20, 40 and so on up to 120 ms, or 420 ms in
          // total if all six attempts are refused. WaitFor returns true when ctx ended first.
          if (ctx.WaitFor(std::chrono::milliseconds(20 * (attempt + 1)))) return Fail(ctx.Err());
          node.reset();
          asking = false;
          continue;
        }
      }
      // Any other error reply, such as WRONGTYPE, is the command's own result and is returned
      // without a retry.
      return LastReply(std::move(replies));
    }
    if (unavailable) return Fail(ServerErrorOf(*unavailable));
    return Fail(errors::New("redis: too many cluster redirections"));
  }

  Error DoOnMasters(const Context& ctx, std::initializer_list<std::string_view> args) override {
    auto masters = Masters(ctx);
    if (!masters) return masters.error();
    const std::string request = Encode(std::span<const std::string_view>(args.begin(), args.size()));
    // Masters are visited one after another, so when one fails, those before it have already run
    // the command.
    for (const auto& pool : *masters) {
      auto reply = LastReply(pool->RoundTrip(ctx, request, 1));
      if (!reply) return reply.error();
    }
    return {};
  }

  Error FillIdle(const Context& ctx) override {
    auto masters = Masters(ctx);
    if (!masters) return masters.error();
    for (const auto& pool : *masters) {
      if (Error err = pool->FillIdle(ctx)) return err;
    }
    return {};
  }

  // The pools are moved out under the lock and closed after its release, so closing them does not
  // hold up other users of mu_. closed_ stays set, which stops PoolForLocked from creating further
  // pools. A second call, such as the destructor's after an explicit Close, finds nodes_ empty and
  // does nothing more.
  Error Close() override {
    std::map<std::string, std::shared_ptr<Pool>> nodes;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      nodes.swap(nodes_);
      std::fill(slots_.begin(), slots_.end(), nullptr);
    }
    for (const auto& [_, pool] : nodes) pool->Close();
    return {};
  }

 private:
  static inline const std::string kAsking = "*1\r\n$6\r\nASKING\r\n";

  // The masters of the slot map, each once.
  Result<std::vector<std::shared_ptr<Pool>>> Masters(const Context& ctx) {
    // Called to get the map loaded or refreshed; the node it picks is not used.
    if (auto any = NodeFor(ctx, std::nullopt); !any) return Fail(any.error());
    std::vector<std::shared_ptr<Pool>> masters;
    std::lock_guard lock(mu_);
    for (const auto& pool : slots_) {
      if (pool && std::find(masters.begin(), masters.end(), pool) == masters.end()) masters.push_back(pool);
    }
    return masters;
  }

  // Only sets the flag. The reading is left to the next NodeFor, which EnsureMap may hold back for
  // up to kRefreshEvery.
  void MarkStale() {
    std::lock_guard lock(mu_);
    stale_ = true;
  }

  void SetSlot(uint16_t slot, std::shared_ptr<Pool> pool) {
    std::lock_guard lock(mu_);
    // Without this check a late MOVED could put a pool back into the map that Close has emptied.
    if (!closed_) slots_[slot] = std::move(pool);
  }

  Result<std::shared_ptr<Pool>> PoolFor(const std::string& text) {
    auto addr = ParseAddress(text);
    if (!addr) return Fail(addr.error());
    std::lock_guard lock(mu_);
    return PoolForLocked(*addr);
  }

  // REQUIRES: mu_ is held. Creates a pool the first time an address is named and keeps it in
  // nodes_ until Close, so connections survive a change of the slot map.
  Result<std::shared_ptr<Pool>> PoolForLocked(const Address& addr) {
    if (closed_) return Fail(ErrClosed);
    auto& pool = nodes_[addr.Text()];
    if (!pool) pool = std::make_shared<Pool>(addr, settings_);
    return pool;
  }

  // Refreshes a stale map: at once while none was ever read, else at most every kRefreshEvery.
  Error EnsureMap(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed;
      if (!stale_) return {};
      if (loaded_ && std::chrono::steady_clock::now() - last_refresh_ < kRefreshEvery) return {};
    }
    // mu_ is released by now: Refresh locks it itself, and std::mutex must not be locked twice by
    // one thread.
    return Refresh(ctx);
  }

  // The master of the slot, or any node for commands without a key. When a refresh fails, the map
  // read before still serves; without one, the refresh's error is the answer.
  Result<std::shared_ptr<Pool>> NodeFor(const Context& ctx, std::optional<uint16_t> slot) {
    Error refresh = EnsureMap(ctx);
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed);
    if (!loaded_) return Fail(refresh ? refresh : errors::New("redis: no cluster slot map"));
    // A slot without a known master falls through to the first known node, whose MOVED answer can
    // name the right one.
    if (slot && slots_[*slot]) return slots_[*slot];
    for (const auto& pool : slots_) {
      if (pool) return pool;
    }
    return Fail(errors::New("redis: the cluster serves no slot"));
  }

  // Reads the slot map from the first node that answers: known nodes first, then the seeds.
  Error Refresh(const Context& ctx) {
    std::lock_guard refreshing(refresh_mu_);
    std::vector<std::shared_ptr<Pool>> candidates;
    {
      std::lock_guard lock(mu_);
      if (!stale_) return {};  // another task refreshed meanwhile
      // Stamped before the nodes are asked, so once a map is loaded a failed refresh also delays
      // the next one by kRefreshEvery.
      last_refresh_ = std::chrono::steady_clock::now();
      for (const auto& [_, pool] : nodes_) candidates.push_back(pool);
      for (const auto& seed : seeds_) {
        auto pool = PoolForLocked(seed);
        if (!pool) return pool.error();
        // A seed whose address is already in nodes_ yields the same pool pointer, so it is not
        // asked twice.
        if (std::find(candidates.begin(), candidates.end(), *pool) == candidates.end()) candidates.push_back(*pool);
      }
    }
    static const std::string request = "*2\r\n$7\r\nCLUSTER\r\n$5\r\nSLOTS\r\n";
    Error last = errors::New("redis: no cluster node answered");
    for (const auto& pool : candidates) {
      auto reply = LastReply(pool->RoundTrip(ctx, request, 1));
      if (!reply) {
        last = reply.error();
        // With ctx ended, asking further nodes is pointless.
        if (ctx.Err()) break;
        continue;
      }
      if (Error err = Apply(*reply, pool->address().host)) {
        last = err;
        continue;
      }
      return {};
    }
    return errors::Wrap(last, "redis: read cluster slots");
  }

  // Installs the map of a CLUSTER SLOTS answer: [[first, last, [host, port, ...], replicas...], ...].
  Error Apply(const Reply& reply, const std::string& asked_host) {
    if (reply.type != ReplyType::kArray) return errors::New("cluster slots: not an array");
    struct Range {
      long long first, last;
      Address addr;
    };
    // The entries are all parsed before anything is installed, so one malformed entry rejects the
    // answer and leaves the current map in place.
    std::vector<Range> ranges;
    for (const Reply& r : reply.elements) {
      if (r.type != ReplyType::kArray || r.elements.size() < 3 || r.elements[0].type != ReplyType::kInteger ||
          r.elements[1].type != ReplyType::kInteger || r.elements[2].type != ReplyType::kArray ||
          r.elements[2].elements.size() < 2 || r.elements[2].elements[0].type != ReplyType::kString ||
          r.elements[2].elements[1].type != ReplyType::kInteger) {
        return errors::New("cluster slots: malformed entry");
      }
      const long long first = r.elements[0].integer, last = r.elements[1].integer;
      const long long port = r.elements[2].elements[1].integer;
      // Both ends are inclusive, so 16383 is the highest valid last. This check keeps the
      // std::fill below inside the vector.
      if (first < 0 || last >= kSlots || first > last || port <= 0 || port > 65535) {
        return errors::New("cluster slots: entry out of range");
      }
      std::string host = r.elements[2].elements[0].str;
      // A server that does not know its own address sends an empty host or "?". The host it was
      // reached by is used instead, with the port from the entry.
      if (host.empty() || host == "?") host = asked_host;
      ranges.push_back({first, last, Address{std::move(host), std::to_string(port)}});
    }
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    // Built aside and then moved in whole, so a slot that no range covers becomes null instead of
    // keeping its former master. std::fill excludes its end, hence the + 1: a range of 0 to 5460
    // fills 5461 entries.
    std::vector<std::shared_ptr<Pool>> slots(kSlots);
    for (const auto& range : ranges) {
      auto pool = PoolForLocked(range.addr);
      if (!pool) return pool.error();
      std::fill(slots.begin() + range.first, slots.begin() + range.last + 1, *pool);
    }
    slots_ = std::move(slots);
    stale_ = false;
    loaded_ = true;
    return {};
  }

  const std::vector<Address> seeds_;
  const std::shared_ptr<const Settings> settings_;
  std::mutex refresh_mu_;  // one refresh at a time
  std::mutex mu_;          // guards what follows
  std::map<std::string, std::shared_ptr<Pool>> nodes_;
  std::vector<std::shared_ptr<Pool>> slots_;  // master of each slot; null when unknown
  // Starts true so that the first command reads the map.
  bool stale_ = true;
  bool loaded_ = false;  // a slot map was read once
  std::chrono::steady_clock::time_point last_refresh_{};
  bool closed_ = false;
};

// Builds, at compile time, the CRC of each byte value for polynomial 0x1021, highest bit first and
// starting from zero. Redis Cluster prescribes this CRC, so a different table would send keys to
// the wrong slots. For i = 1, 0x0100 is shifted seven times to 0x8000, and the eighth step drops
// the top bit and leaves 0x1021.
constexpr std::array<uint16_t, 256> MakeCRC16Table() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[static_cast<size_t>(i)] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCRC16 = MakeCRC16Table();

}  // namespace

uint16_t Slot(std::string_view key) {
  // Keys with the same tag share a slot: "{user1}.name" and "{user1}.mail" both hash "user1". Only
  // the first "{" counts, so "{{x}}" hashes "{x", while "a{}b" has an empty tag and is hashed
  // whole.
  if (const size_t open = key.find('{'); open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  uint16_t crc = 0;
  for (unsigned char c : key) crc = static_cast<uint16_t>((crc << 8) ^ kCRC16[((crc >> 8) ^ c) & 0xff]);
  return crc % kSlots;
}

Result<std::unique_ptr<Client>> NewUniversalClient(const Options& options) {
  auto settings = ResolveSettings(options);
  if (!settings) return Fail(settings.error());
  std::vector<Address> addrs;
  for (const auto& text : options.addrs) {
    auto addr = ParseAddress(text);
    if (!addr) return Fail(addr.error());
    addrs.push_back(*std::move(addr));
  }
  // The empty text parses as localhost:6379, so the result is dereferenced unchecked.
  if (addrs.empty()) addrs.push_back(*ParseAddress(""));
  // Addresses are counted as given, so the same one listed twice still makes a cluster client.
  if (options.cluster || addrs.size() > 1) {
    return std::unique_ptr<Client>(std::make_unique<ClusterClient>(std::move(addrs), *std::move(settings)));
  }
  return std::unique_ptr<Client>(std::make_unique<NodeClient>(addrs.front(), *std::move(settings)));
}

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source_.data()), source_.size(), digest);
  // Two digits per byte keep leading zeros, which gives the 40 characters that EVALSHA expects.
  for (unsigned char b : digest) hash_ += fmt::format("{:02x}", b);
}

Result<Reply> Script::Run(const Context& ctx, Client& client, std::initializer_list<std::string_view> keys,
                          std::initializer_list<std::string_view> args) const {
  const std::string numkeys = std::to_string(keys.size());
  std::vector<std::string_view> command;
  command.reserve(3 + keys.size() + args.size());
  // The command holds views, not copies: hash_, numkeys and the caller's keys and arguments must
  // stay alive until the last DoArgs returns.
  command.insert(command.end(), {"EVALSHA", hash_, numkeys});
  command.insert(command.end(), keys);
  command.insert(command.end(), args);
  const std::string_view key = keys.size() > 0 ? *keys.begin() : std::string_view();
  auto reply = client.DoArgs(ctx, key, command);
  // NOSCRIPT means that the script did not run, so sending it again cannot apply its effects
  // twice. EVAL takes the source where EVALSHA takes the digest, so the key count, keys and
  // arguments stay in place. The server also caches the script, and later runs there can use the
  // digest.
  if (reply || !IsServerError(reply.error(), "NOSCRIPT")) return reply;
  command[0] = "EVAL";
  command[1] = source_;
  return client.DoArgs(ctx, key, command);
}

}  // namespace vexmor::redisclient
