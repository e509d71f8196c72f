/*
 * Opens a Redis client and turns the store's calls into commands and scripts. Operations on a
 * single key bound the request's time, check the keys and derive the partition's Redis names
 * before they ask the server. Get reads the hash alone, while writes go through scripts because
 * they may touch hash and sorted set together. Conditional writes send the predicate as a mode and
 * an expected value, and read the integer answer back as success or ErrPredicateFailed. A Store
 * must be owned by a shared_ptr, since Scan calls shared_from_this.
 */
#include "pkg/kv/redis/redis.h"
#include "pkg/kv/redis/scripts.h"

namespace vexmor::kv::redis {

namespace {

// The partition key is tested first, so when both are empty the caller gets
// ErrMissingPartitionKey.
Error CheckKeys(std::string_view partition_key, std::string_view key) {
  if (partition_key.empty()) return ErrMissingPartitionKey;
  if (key.empty()) return ErrMissingKey;
  return {};
}

// "a:1;b:2" gives {"a:1", "b:2"}. Text without a semicolon gives one address, and an empty piece
// is kept as an empty string.
std::vector<std::string> SplitAddresses(const std::string& endpoint) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = endpoint.find(';', start);
    out.push_back(endpoint.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The mode and expected value a conditional write sends for a predicate.
struct Condition {
  std::string_view mode;
  // A view into the predicate's own string in mode V, so a Condition must not outlive the
  // predicate it was made from.
  std::string_view expected;
};

// A predicate that is neither ConditionalExists nor bytes falls through to "N", which SetIfScript
// accepts and DeleteIfScript refuses.
Condition ConditionOf(const Predicate& predicate) {
  if (predicate.IsConditionalExists()) return Condition{"E", ""};
  if (const std::string* bytes = predicate.AsBytes()) return Condition{"V", *bytes};
  return Condition{"N", ""};
}

// An integer answer of a conditional script: 0 means the condition did not hold.
Error ConditionalOutcome(Result<redisclient::Reply> reply, std::string_view operation) {
  if (!reply) return errors::Wrapf(reply.error(), "{} {}", kDriverName, operation);
  // The type is checked before the integer is read, so that an answer of another kind is reported
  // as such and not taken for a failed condition.
  if (reply->type != redisclient::ReplyType::kInteger) {
    return errors::Errorf("{} {}: unexpected {} answer", kDriverName, operation, reply->TypeName());
  }
  return reply->integer == 0 ? ErrPredicateFailed : Error{};
}

}  // namespace

redisclient::Options ClientOptions(const kvparams::Redis& settings) {
  return redisclient::Options{.addrs = SplitAddresses(settings.endpoint),
                              .username = settings.username,
                              .password = settings.password,
                              .db = settings.database,
                              .pool_size = settings.pool_size,
                              .min_idle_conns = settings.min_idle_conns,
                              .dial_timeout = settings.dial_timeout,
                              .read_timeout = settings.read_timeout,
                              .write_timeout = settings.write_timeout,
                              .tls = settings.enable_tls,
                              .tls_skip_verify = settings.tls_skip_verify,
                              .cluster = settings.cluster_mode};
}

// One request may have to dial, write and read in turn, so the limit is never below the sum of
// those three. With 5 s, 3 s and 3 s configured it is at least 11 s, and longer if the default is.
std::chrono::nanoseconds RequestTimeout(const kvparams::Redis& settings) {
  return std::max<std::chrono::nanoseconds>(kDefaultRequestTimeout,
                                            settings.dial_timeout + settings.write_timeout + settings.read_timeout);
}

Result<std::shared_ptr<Store>> NewStore(const Context& ctx, const kvparams::Redis& settings) {
  // Several addresses count as a cluster even when cluster_mode is off. The database check below
  // therefore also refuses "a:1;b:2" with database 3, before a client is made.
  const bool cluster = settings.cluster_mode || settings.endpoint.find(';') != std::string::npos;
  if (cluster && settings.database != 0) {
    return Fail(errors::Wrapf(ErrDriverConfiguration, "{}: database {} with a cluster, which has only database 0",
                              kDriverName, settings.database));
  }
  auto client = redisclient::NewUniversalClient(ClientOptions(settings));
  // The result carries both ErrConnectFailed and the underlying error as causes, so a caller can
  // test for either.
  auto connect_failed = [](const Error& cause) {
    return errors::WithCauses(fmt::format("{} {}: {}", kDriverName, ErrConnectFailed.Message(), errors::Text(cause)),
                              {ErrConnectFailed, cause});
  };
  if (!client) return Fail(connect_failed(client.error()));
  // The ping makes an unreachable server or refused credentials show up when the store is opened,
  // not at its first request. It and FillIdle run under the caller's ctx, without the request
  // timeout that later operations add.
  if (auto pong = (*client)->Do(ctx, "", {"PING"}); !pong) return Fail(connect_failed(pong.error()));
  if (Error err = (*client)->FillIdle(ctx)) return Fail(connect_failed(err));
  auto logger = logging::FromContext(ctx).WithField("store", std::string(kDriverName));
  return std::make_shared<Store>(*std::move(client), std::move(logger), settings);
}

// The "h:" and "z:" endings keep a partition's hash and sorted set under different names. Changing
// them, or the key prefix, makes existing data unreachable to the store.
Store::Store(std::unique_ptr<redisclient::Client> client, logging::Logger logger, const kvparams::Redis& settings)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      defaultBatchSize_(kvparams::RedisBatchSize(settings)),
      maxBatchSize_(kvparams::RedisMaxBatchSize(settings)),
      prefixHash_(kvparams::RedisKeyPrefix(settings) + "h:"),
      prefixZset_(kvparams::RedisKeyPrefix(settings) + "z:"),
      requestTimeout_(RequestTimeout(settings)) {}

Store::~Store() { Close(); }

// closed_ is set only after the client closed without error, so a failed attempt is logged and a
// later Close, or the destructor, tries again. The mutex keeps two callers from closing the client
// at once.
void Store::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return;
  if (Error err = client_->Close()) {
    logger_.WithError(err).Warn("closing store");
    return;
  }
  closed_ = true;
}

// The doubled braces in the format are literal ones: prefix "x:h:" and partition "p1" give
// "x:h:{p1}". Redis Cluster picks the slot from the text inside the braces, so this name and the
// matching "x:z:{p1}" share a slot, which a script over both keys needs.
std::string Store::HashKey(std::string_view partition_key) const {
  return fmt::format("{}{{{}}}", prefixHash_, partition_key);
}

std::string Store::ZsetKey(std::string_view partition_key) const {
  return fmt::format("{}{{{}}}", prefixZset_, partition_key);
}

Result<ValueWithPredicate> Store::Get(const Context& ctx, std::string_view partition_key, std::string_view key) {
  const RequestContext request(ctx, requestTimeout_);
  if (Error err = CheckKeys(partition_key, key)) return Fail(err);
  const std::string hash = HashKey(partition_key);
  auto reply = client_->Do(request, hash, {"HGET", hash, key});
  if (!reply) return Fail(errors::Wrapf(reply.error(), "{} get", kDriverName));
  // HGET answers nil for a missing field and for a missing hash alike, so an unknown partition
  // also reads as ErrKeyNotFound. An empty stored value arrives as a string and is found.
  if (reply->type == redisclient::ReplyType::kNil) return Fail(ErrKeyNotFound);
  if (reply->type != redisclient::ReplyType::kString) {
    return Fail(errors::Errorf("{} get: unexpected {} answer", kDriverName, reply->TypeName()));
  }
  // The predicate is a copy of the value itself; handed back to SetIf or DeleteIf it becomes mode
  // "V" with these bytes as the expected value.
  return ValueWithPredicate{.value = reply->str, .predicate = Predicate::Bytes(reply->str)};
}

Error Store::Set(const Context& ctx, std::string_view partition_key, std::string_view key,
                 std::optional<std::string_view> value) {
  const RequestContext request(ctx, requestTimeout_);
  if (Error err = CheckKeys(partition_key, key)) return err;
  if (!value) return ErrMissingValue;
  // The hash must come before the sorted set, as the scripts address them by position as KEYS[1]
  // and KEYS[2].
  auto reply = SetScript().Run(request, *client_, {HashKey(partition_key), ZsetKey(partition_key)}, {key, *value});
  // The script's count is ignored: creating a key and replacing its value are both success.
  return reply ? Error{} : errors::Wrapf(reply.error(), "{} set", kDriverName);
}

Error Store::SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                   std::optional<std::string_view> value, const Predicate& predicate) {
  const RequestContext request(ctx, requestTimeout_);
  if (Error err = CheckKeys(partition_key, key)) return err;
  if (!value) return ErrMissingValue;
  const Condition condition = ConditionOf(predicate);
  // The arguments are positional. Here the value stands second, which puts mode and expected value
  // third and fourth; DeleteIf sends no value, so there they are second and third.
  return ConditionalOutcome(SetIfScript().Run(request, *client_, {HashKey(partition_key), ZsetKey(partition_key)},
                                              {key, *value, condition.mode, condition.expected}),
                            "set if");
}

Error Store::Delete(const Context& ctx, std::string_view partition_key, std::string_view key) {
  const RequestContext request(ctx, requestTimeout_);
  if (Error err = CheckKeys(partition_key, key)) return err;
  auto reply = DeleteScript().Run(request, *client_, {HashKey(partition_key), ZsetKey(partition_key)}, {key});
  // An answer of 0 means the key was not there, which counts as success too.
  return reply ? Error{} : errors::Wrapf(reply.error(), "{} delete", kDriverName);
}

Error Store::DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                      const Predicate& predicate) {
  const RequestContext request(ctx, requestTimeout_);
  if (Error err = CheckKeys(partition_key, key)) return err;
  // A none predicate can never hold for a delete, so it is answered without a request. ConditionOf
  // would turn it into "N", which the delete script rejects with an error.
  if (predicate.IsNone()) return ErrPredicateFailed;
  const Condition condition = ConditionOf(predicate);
  return ConditionalOutcome(DeleteIfScript().Run(request, *client_, {HashKey(partition_key), ZsetKey(partition_key)},
                                                 {key, condition.mode, condition.expected}),
                            "delete if");
}

// FLUSHDB empties the whole selected database, including keys that do not carry this store's
// prefix. In a cluster the keys are spread over the masters, so one node would not be enough. No
// default timeout is added here.
Error Store::FlushDB(const Context& ctx) { return client_->DoOnMasters(ctx, {"FLUSHDB"}); }

Result<std::unique_ptr<kv::EntriesIterator>> Store::Scan(const Context& ctx, std::string_view partition_key,
                                                         const ScanOptions& options) {
  if (partition_key.empty()) return Fail(ErrMissingPartitionKey);
  // Zero and negative sizes both select the default. The cap then applies to either source: with a
  // maximum of 1000, a request for 5000 becomes 1000.
  int64_t batch = options.batch_size <= 0 ? defaultBatchSize_ : options.batch_size;
  batch = std::min<int64_t>(batch, maxBatchSize_);
  return std::make_unique<EntriesIterator>(ctx, shared_from_this(), std::string(partition_key), static_cast<int>(batch),
                                           options.key_start);
}

void RegisterDriver(DriverRegistry& registry) { registry.Register(kDriverName, std::make_shared<Driver>()); }

Result<std::shared_ptr<kv::Store>> Driver::Open(const Context& ctx, const kvparams::Config& config) {
  if (!config.redis) return Fail(MissingSettings(kDriverName));
  auto store = NewStore(ctx, *config.redis);
  // The error is passed on by hand because the two Result types differ: NewStore yields this
  // driver's Store, the interface asks for kv::Store.
  if (!store) return Fail(store.error());
  return std::shared_ptr<kv::Store>(*std::move(store));
}

}  // namespace vexmor::kv::redis
