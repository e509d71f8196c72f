/*
 * Stores key-value pairs in one DynamoDB table, with a binary partition key, a binary sort key and
 * a binary value per item. Driver::Open builds the client, creates the table if it cannot be
 * described, and starts a background check that Close or the destructor ends. Store methods check
 * their keys, send one operation through the client and map service errors to the store's own.
 * Scan returns an iterator that holds the store and fetches pages as Next or SeekGE needs them,
 * all under the context given to Scan.
 */
#include "pkg/kv/dynamodb/dynamodb.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/aws/chain.h"
#include "platform/gojson/document.h"
#include "platform/httpclient/client.h"
#include "platform/text/text.h"

namespace vexmor::kv::dynamodb {

namespace {

using nlohmann::json;

// These names are part of the stored table: items written under other names would no longer be
// found. runQuery spells the two key names out in its condition text, so they have to change
// together.
constexpr std::string_view kPartitionKey = "PartitionKey";
constexpr std::string_view kItemKey = "ItemKey";
constexpr std::string_view kItemValue = "ItemValue";
constexpr auto kTableWaitMinDelay = std::chrono::milliseconds(750);
constexpr auto kTableWaitMaxDelay = std::chrono::seconds(3);
constexpr auto kTableWaitTotal = std::chrono::seconds(30);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// DynamoDB's JSON tags each value with its type, and "B" values travel as base64, so arbitrary
// bytes survive the trip.
json Binary(std::string_view bytes) { return json{{"B", text::Base64Encode(bytes)}}; }

// The bytes of a binary attribute of item; an absent attribute reads as empty, as an unset field.
Result<std::string> DecodeBinary(const json& item, std::string_view name) {
  if (!item.is_object()) return Fail(errors::New("unmarshal failed, item is not a map"));
  auto it = item.find(name);
  if (it == item.end()) return std::string();
  if (!it->is_object()) return Fail(errors::Errorf("unmarshal failed, {} is not an attribute value", name));
  // An explicit null, {"NULL": true}, reads as empty bytes too; an attribute of another type, such
  // as {"S": "x"}, is an error.
  if (auto null = it->find("NULL"); null != it->end() && null->is_boolean() && null->get<bool>()) {
    return std::string();
  }
  auto b = it->find("B");
  if (b == it->end() || !b->is_string()) {
    return Fail(errors::Errorf("unmarshal failed, cannot unmarshal {} into a byte slice", name));
  }
  auto bytes = text::Base64Decode(b->get<std::string>());
  if (!bytes) return Fail(errors::Errorf("unmarshal failed, {} is not valid base64", name));
  return *std::move(bytes);
}

json ItemKeyOf(std::string_view partition_key, std::string_view key) {
  return json{{kPartitionKey, Binary(partition_key)}, {kItemKey, Binary(key)}};
}

// The condition of a conditional write on ItemValue, in the placeholders "#0" and ":0".
void AddCondition(json& input, const Predicate& predicate) {
  // Each item written here has an ItemValue, even an empty one, so testing that attribute tells
  // whether the key exists.
  input["ExpressionAttributeNames"] = json{{"#0", kItemValue}};
  if (predicate.IsNone()) {
    input["ConditionExpression"] = "attribute_not_exists (#0)";
  } else if (predicate.IsConditionalExists()) {
    input["ConditionExpression"] = "attribute_exists (#0)";
  } else {
    input["ConditionExpression"] = "#0 = :0";
    // The whole value is compared, not a version: if it went from "a" to "b" and back to "a", a
    // predicate made from the first "a" still holds.
    input["ExpressionAttributeValues"] = json{{":0", Binary(*predicate.AsBytes())}};
  }
}

Error CheckKeys(std::string_view partition_key, std::string_view key) {
  if (partition_key.empty()) return ErrMissingPartitionKey;
  if (key.empty()) return ErrMissingKey;
  return {};
}

Result<ClientConfig> LoadClientConfig(const kvparams::DynamoDB& params, const Options& options) {
  ClientConfig cfg;
  // The settings win over AWS_REGION, which wins over AWS_DEFAULT_REGION. The region is needed
  // even with an endpoint of one's own, since requests are signed for it.
  cfg.region = !params.aws_region.empty()   ? params.aws_region
               : !Env("AWS_REGION").empty() ? Env("AWS_REGION")
                                            : Env("AWS_DEFAULT_REGION");
  const std::string endpoint =
      !params.endpoint.empty() ? params.endpoint : fmt::format("https://dynamodb.{}.amazonaws.com", cfg.region);
  auto url = httpclient::ParseURL(endpoint);
  if (!url) return Fail(errors::Wrapf(url.error(), "invalid DynamoDB endpoint {}", endpoint));
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail(errors::Errorf("invalid DynamoDB endpoint {}: not http or https", endpoint));
  }
  cfg.endpoint = *std::move(url);
  cfg.max_attempts = params.max_attempts;
  cfg.max_connections = params.max_connections_per_host;
  cfg.clock = options.clock ? options.clock : clock::Real();
  cfg.doer = options.doer;
  cfg.request_timeout = options.request_timeout;
  if (!cfg.doer) {
    httpclient::ClientOptions transport;
    // Keeping as many idle connections as may be in flight lets each be reused after a burst; with
    // no limit set, the transport's default stays.
    if (params.max_connections_per_host > 0) transport.max_idle_conns_per_host = params.max_connections_per_host;
    cfg.doer = httpclient::NewClient(transport);
  }

  // The chain that S3 uses too: static keys, a named profile, the environment, web identity, the
  // default profile, container and instance metadata.
  auto creds =
      aws::LoadCredentials({.Static = {params.aws_access_key_id, params.aws_secret_access_key, ""},
                            .Profile = params.aws_profile,
                            .CredentialsFile = "",
                            .Region = cfg.region,
                            .WebIdentitySessionDuration = {},
                            .ExpiryWindow = params.credentials_cache_expiry_window,
                            .ExpiryWindowJitterFraction = params.credentials_cache_expiry_window_jitter_fraction,
                            .HTTP = nullptr,
                            .Env = nullptr,
                            .Clock = options.clock});
  if (!creds) return Fail(creds.error());
  cfg.credentials = *std::move(creds);
  return cfg;
}

// Whether the table can be described. A missing table is no error; any other failure is.
Result<bool> isTableExist(const Context& ctx, Client& svc, std::string_view table_name) {
  auto answer = svc.Call(ctx, "DescribeTable", json{{"TableName", table_name}});
  // Any description counts, whatever the table's status; only WaitForTable looks for ACTIVE.
  if (answer) return true;
  if (HasCode(answer.error(), "ResourceNotFoundException")) return false;
  return Fail(answer.error());
}

// Waits until a table just created is active: delays growing from 750 ms to 3 s, 30 s in all.
Error WaitForTable(const Context& ctx, Client& svc, std::string_view table_name, clock::Clock& clock) {
  // With instant answers the table is polled at 0, 0.75, 2.25 and 5.25 s, then every 3 s up to
  // 29.25 s. The next pause would pass the 30 s mark, so the wait gives up there without sleeping.
  const auto deadline = clock.Now() + kTableWaitTotal;
  clock::Duration delay = kTableWaitMinDelay;
  for (;;) {
    auto answer = svc.Call(ctx, "DescribeTable", json{{"TableName", table_name}});
    if (answer) {
      const json& table = (*answer)["Table"];
      if (table.is_object() && table.value("TableStatus", "") == "ACTIVE") return {};
    } else if (!HasCode(answer.error(), "ResourceNotFoundException")) {
      return answer.error();
    }
    if (clock.Now() + delay > deadline) return errors::New("exceeded max wait time for TableExists waiter");
    if (!clock.Sleep(ctx, delay)) return ctx.Err();
    delay = std::min<clock::Duration>(delay * 2, kTableWaitMaxDelay);
  }
}

Error setupKeyValueDatabase(const Context& ctx, Client& svc, const kvparams::DynamoDB& params, clock::Clock& clock) {
  const auto logger = logging::FromContext(ctx).WithField("table_name", params.table_name);
  const auto start = std::chrono::steady_clock::now();
  // The destructor writes the duration on every return path, failures included. It holds logger by
  // reference, which works because logger is declared earlier and so destroyed later.
  struct LogTime {
    const logging::Logger& logger;
    std::chrono::steady_clock::time_point start;
    ~LogTime() {
      logger.WithField("took", logging::Value(text::FormatDuration(std::chrono::steady_clock::now() - start)))
          .Info("Setup time");
    }
  } log_time{logger, start};

  // Only key attributes are declared, as DynamoDB leaves the others, ItemValue among them, without
  // a schema. The RANGE key keeps the items of a partition sorted by ItemKey, which Scan and
  // SeekGE depend on.
  const json input = {
      {"TableName", params.table_name},
      {"AttributeDefinitions", json::array({{{"AttributeName", kPartitionKey}, {"AttributeType", "B"}},
                                            {{"AttributeName", kItemKey}, {"AttributeType", "B"}}})},
      {"KeySchema", json::array({{{"AttributeName", kPartitionKey}, {"KeyType", "HASH"}},
                                 {{"AttributeName", kItemKey}, {"KeyType", "RANGE"}}})},
      {"BillingMode", "PAY_PER_REQUEST"},
  };
  // Sent as idempotent: if a first try landed but its answer was lost, the repeat gets
  // ResourceInUseException, which counts as success below.
  auto created = svc.Call(ctx, "CreateTable", input);
  if (!created) {
    if (HasCode(created.error(), "ResourceInUseException")) {
      // Another program is creating it, or created it meanwhile: it will be there.
      logger.Info("KV table exists");
      return {};
    }
    logger.WithError(created.error()).Warning("Failed to create or detect KV table");
    return created.error();
  }
  return WaitForTable(ctx, svc, params.table_name, clock);
}

}  // namespace

// The static's initializer runs once, even with concurrent first calls, so the counters are
// registered a single time however many stores are opened.
const Metrics& DefaultMetrics() {
  static const Metrics m = [] {
    Metrics out{
        .consumed_capacity = metrics::NewCounterVec(
            {.name = "dynamo_consumed_capacity_total", .help = "The capacity units consumed by operation."},
            {"operation"}),
        .slowdown =
            metrics::NewCounterVec({.name = "dynamo_slowdown_total",
                                    .help = "The number of times this operation was slowed down due to throttling."},
                                   {"operation"}),
    };
    metrics::DefaultRegistry().MustRegister(out.consumed_capacity);
    metrics::DefaultRegistry().MustRegister(out.slowdown);
    return out;
  }();
  return m;
}

Result<std::shared_ptr<kv::Store>> Driver::Open(const Context& ctx, const kvparams::Config& config) {
  if (!config.dynamodb) return Fail(MissingSettings(kDriverName));
  const kvparams::DynamoDB& params = *config.dynamodb;
  auto cfg = LoadClientConfig(params, options_);
  if (!cfg) return Fail(cfg.error());
  // Copied before cfg is moved into the client; the store's check and the table wait use this same
  // clock.
  auto clock = cfg->clock;
  auto svc = std::make_shared<Client>(*std::move(cfg));

  auto exists = isTableExist(ctx, *svc, params.table_name);
  // A failed description is not reported: creating the table tells what is wrong, if anything.
  if (!exists || !*exists) {
    if (Error err = setupKeyValueDatabase(ctx, *svc, params, *clock)) {
      // Both errors stay findable as causes: ErrSetupFailed for the stage, err for the reason.
      return Fail(
          errors::WithCauses(fmt::format("{}: {}", ErrSetupFailed.Message(), err.Message()), {ErrSetupFailed, err}));
    }
  }
  auto store = std::make_shared<Store>(std::move(svc), params,
                                       logging::FromContext(ctx).WithField("store", std::string(kDriverName)), clock);
  // Started only once the table is known to be there or was set up, so a failed open leaves no
  // thread behind.
  store->StartPeriodicCheck();
  return store;
}

Store::Store(std::shared_ptr<Client> client, kvparams::DynamoDB params, logging::Logger logger,
             std::shared_ptr<clock::Clock> clock)
    : svc_(std::move(client)), params_(std::move(params)), logger_(std::move(logger)), clock_(std::move(clock)) {
  // Makes sure the counters are registered before the first operation, even for a store built
  // without RegisterDriver.
  DefaultMetrics();
}

Store::~Store() { StopPeriodicCheck(); }

// Does nothing when the answer holds no figure, which is why the inputs of counted operations ask
// for ReturnConsumedCapacity.
void Store::countCapacity(const json& answer, std::string_view label) const {
  auto it = answer.find("ConsumedCapacity");
  if (it == answer.end() || !it->is_object()) return;
  auto units = it->find("CapacityUnits");
  if (units == it->end() || !units->is_number()) return;
  DefaultMetrics().consumed_capacity->WithLabelValues({label})->Add(units->get<double>());
}

// Turns a client error into the store's. A throttling answer is counted, logged and joined with
// ErrSlowDown, so that callers can test for that without knowing DynamoDB's codes, while err stays
// in the chain. Other errors only get the prefix and are left for the caller to log.
Error Store::failed(const Context& ctx, const Error& err, std::string_view partition_key, std::string_view label,
                    std::string_view message, std::string_view prefix) const {
  Error out = err;
  if (IsThrottle(err)) {
    DefaultMetrics().slowdown->WithLabelValues({label})->Inc();
    out = errors::Join({err, ErrSlowDown});
    logger_.WithFields(logging::GetFieldsFromContext(ctx))
        .WithField("partition_key", std::string(partition_key))
        .WithError(out)
        .Error(message);
  }
  return errors::Wrap(out, prefix);
}

Result<ValueWithPredicate> Store::Get(const Context& ctx, std::string_view partition_key, std::string_view key) {
  if (Error err = CheckKeys(partition_key, key)) return Fail(err);
  // A consistent read reflects all writes acknowledged before it. An older value would yield a
  // predicate that makes the caller's next SetIf fail for no reason.
  const json input = {{"TableName", params_.table_name},
                      {"Key", ItemKeyOf(partition_key, key)},
                      {"ConsistentRead", true},
                      {"ReturnConsumedCapacity", "TOTAL"}};
  auto answer = svc_->Call(ctx, "GetItem", input);
  if (!answer) return Fail(failed(ctx, answer.error(), partition_key, "GetItem", "get item", "get item"));
  countCapacity(*answer, "GetItem");
  const json* item = gojson::Present(*answer, "Item");
  // DynamoDB answers a lookup of an absent key with success and no Item, so this case does not
  // come through the error path.
  if (item == nullptr) return Fail(ErrKeyNotFound);
  auto value = DecodeBinary(*item, kItemValue);
  if (!value) return Fail(errors::Wrap(value.error(), "unmarshal map"));
  // The value doubles as the predicate: passed to SetIf or DeleteIf, it holds as long as the
  // stored bytes are equal to these.
  return ValueWithPredicate{*value, Predicate::Bytes(*value)};
}

Error Store::Set(const Context& ctx, std::string_view partition_key, std::string_view key,
                 std::optional<std::string_view> value) {
  return setWithOptionalPredicate(ctx, partition_key, key, value, nullptr);
}

Error Store::SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                   std::optional<std::string_view> value, const Predicate& predicate) {
  return setWithOptionalPredicate(ctx, partition_key, key, value, &predicate);
}

Error Store::setWithOptionalPredicate(const Context& ctx, std::string_view partition_key, std::string_view key,
                                      std::optional<std::string_view> value, const Predicate* predicate) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  // Only an absent value is refused; a present but empty one is stored as empty bytes.
  if (!value) return ErrMissingValue;
  json input = {
      {"TableName", params_.table_name},
      {"Item", {{kPartitionKey, Binary(partition_key)}, {kItemKey, Binary(key)}, {kItemValue, Binary(*value)}}},
      {"ReturnConsumedCapacity", "TOTAL"}};
  if (predicate != nullptr) AddCondition(input, *predicate);
  // An unconditional put may be repeated, as it writes the same item again. A conditional one may
  // not: after it landed, its own write could break the condition.
  auto answer = svc_->Call(ctx, "PutItem", input, /*idempotent=*/predicate == nullptr);
  if (!answer) {
    // Tested before failed, since losing the race for a key is an expected outcome with its own
    // error and not a fault to wrap.
    if (predicate != nullptr && HasCode(answer.error(), "ConditionalCheckFailedException")) return ErrPredicateFailed;
    return failed(ctx, answer.error(), partition_key, "PutItem", "put item", "put item");
  }
  countCapacity(*answer, "PutItem");
  return {};
}

Error Store::Delete(const Context& ctx, std::string_view partition_key, std::string_view key) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  return deleteItem(ctx, partition_key, key, nullptr);
}

Error Store::DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                      const Predicate& predicate) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  // This predicate asks that the key be absent, and then there is nothing to delete. It is refused
  // without a request, whether or not the key exists.
  if (predicate.IsNone()) return ErrPredicateFailed;
  return deleteItem(ctx, partition_key, key, &predicate);
}

Error Store::deleteItem(const Context& ctx, std::string_view partition_key, std::string_view key,
                        const Predicate* predicate) {
  json input = {
      {"TableName", params_.table_name}, {"Key", ItemKeyOf(partition_key, key)}, {"ReturnConsumedCapacity", "TOTAL"}};
  if (predicate != nullptr) AddCondition(input, *predicate);
  auto answer = svc_->Call(ctx, "DeleteItem", input, /*idempotent=*/predicate == nullptr);
  if (!answer) {
    // Only a conditional delete gets here, for example when its key is already gone. Without a
    // condition, DynamoDB reports the delete of a missing key as success.
    if (HasCode(answer.error(), "ConditionalCheckFailedException")) return ErrPredicateFailed;
    return failed(ctx, answer.error(), partition_key, "DeleteItem", "delete item", "delete item");
  }
  countCapacity(*answer, "DeleteItem");
  return {};
}

Result<std::unique_ptr<kv::EntriesIterator>> Store::Scan(const Context& ctx, std::string_view partition_key,
                                                         const ScanOptions& options) {
  if (partition_key.empty()) return Fail(ErrMissingPartitionKey);
  const int64_t scan_limit = params_.scan_limit > 0 ? params_.scan_limit : kDefaultScanLimit;
  // The caller's batch size can lower the first page's limit but not raise it: with a scan limit
  // of 1000, a batch of 100 gives 100, while 0 or 5000 gives 1000.
  const int64_t limit = options.batch_size > 0 && options.batch_size < scan_limit ? options.batch_size : scan_limit;
  // shared_from_this needs the store to be owned by a shared_ptr, as Open arranges. The iterator's
  // share keeps the store alive after the caller has dropped its own.
  auto it =
      std::make_unique<EntriesIterator>(shared_from_this(), ctx, std::string(partition_key), options.key_start, limit);
  // The first page is fetched here, so that a failing query is returned by Scan and not discovered
  // at the first Next.
  it->runQuery(limit);
  if (Error err = it->Err()) {
    if (!IsThrottle(err)) return Fail(err);
    DefaultMetrics().slowdown->WithLabelValues({"Scan"})->Inc();
    logger_.WithFields(logging::GetFieldsFromContext(ctx))
        .WithField("partition_key", std::string(partition_key))
        .WithError(err)
        .Error("scan");
    return Fail(errors::Join({err, ErrSlowDown}));
  }
  return it;
}

void Store::StartPeriodicCheck() {
  // A zero or negative interval turns the check off; cancel_ then stays empty and
  // StopPeriodicCheck has nothing to do.
  if (params_.health_check_interval <= kvparams::Duration::zero()) return;
  std::lock_guard lock(check_mu_);
  // A set cancel_ means that the task is running, so a repeated call starts no second thread.
  if (cancel_) return;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel_ = std::move(cancel);
  // The task holds a plain this: a shared pointer would keep the store alive, and the destructor
  // that ends the task would never run. The join in StopPeriodicCheck guarantees that the store
  // outlives the thread.
  check_task_ = std::thread([this, ctx = std::move(ctx)] {
    const auto interval = params_.health_check_interval;
    logger_.WithField("interval", interval).Debug("Starting DynamoDB health check");
    // Under the task's context, so that Close also ends a check that hangs on the network.
    check(ctx);
    while (clock_->Sleep(ctx, interval)) check(ctx);
  });
}

void Store::StopPeriodicCheck() {
  std::lock_guard lock(check_mu_);
  // The steps must keep their order: cancelling first wakes the task from its sleep or request,
  // and without that the join could wait forever. The mutex is held during the join, so the task
  // itself must never take check_mu_. Clearing cancel_ last makes a second stop, such as the
  // destructor's after Close, return at once.
  if (!cancel_) return;
  (*cancel_)();
  if (check_task_.joinable()) check_task_.join();
  cancel_.reset();
}

// Only the background check ends here; the client is left as it is.
void Store::Close() { StopPeriodicCheck(); }

void Store::Check() { check(context::Background()); }

// The outcome is only logged, at debug level. A failed check changes no state and does not stop
// later operations.
void Store::check(const Context& ctx) {
  const auto logger = logger_.WithField("store_type", std::string(kDriverName));
  auto exists = isTableExist(ctx, *svc_, params_.table_name);
  if (exists && *exists) {
    logger.Debug("DynamoDB health check passed!");
  } else if (exists) {
    logger.Debug("DynamoDB health check failed");
  } else {
    logger.WithError(exists.error()).Debug("DynamoDB health check failed");
  }
}

Error Store::DropTable() {
  // With no caller's context to go by, the client's own request timeout bounds the call. Success
  // means that DynamoDB accepted the deletion; nothing here waits until the table is gone.
  auto answer = svc_->Call(context::Background(), "DeleteTable", json{{"TableName", params_.table_name}});
  if (answer) return {};
  Error err = answer.error();
  if (IsThrottle(err)) {
    DefaultMetrics().slowdown->WithLabelValues({"DeleteTable"})->Inc();
    err = errors::Join({err, ErrSlowDown});
    logger_.WithField("table", params_.table_name).WithError(err).Error("drop table");
  }
  return err;
}

// ---- iterator ----

EntriesIterator::EntriesIterator(std::shared_ptr<Store> store, Context scan_ctx, std::string partition_key,
                                 std::string start_key, int64_t limit)
    : store_(std::move(store)),
      scan_ctx_(std::move(scan_ctx)),
      partition_key_(std::move(partition_key)),
      start_key_(std::move(start_key)),
      limit_(limit) {}

// Fetches one page and replaces items_, last_evaluated_key_ and the position. On failure it sets
// err_ and returns before touching them. The start key is part of the condition on every page,
// since DynamoDB expects a continued query to repeat the conditions of the first;
// exclusive_start_key_ does the moving on.
void EntriesIterator::runQuery(int64_t limit) {
  std::string condition = "PartitionKey = :partitionkey";
  json values = {{":partitionkey", Binary(partition_key_)}};
  if (!start_key_.empty()) {
    condition += " AND ItemKey >= :fromkey";
    values[":fromkey"] = Binary(start_key_);
  }
  // Clamped before the cast, as a configured limit may exceed 32 bits: 5000000000 becomes
  // 2147483647 and not a wrapped number.
  const auto limit32 = static_cast<int32_t>(std::min<int64_t>(limit, std::numeric_limits<int32_t>::max()));
  json input = {{"TableName", store_->params_.table_name},
                {"KeyConditionExpression", condition},
                {"ExpressionAttributeValues", values},
                {"ConsistentRead", true},
                {"ScanIndexForward", true},
                {"Limit", limit32},
                {"ReturnConsumedCapacity", "TOTAL"}};
  if (exclusive_start_key_) input["ExclusiveStartKey"] = *exclusive_start_key_;
  if (store_->logger_.IsTracing()) {
    store_->logger_.WithFields(logging::GetFieldsFromContext(scan_ctx_))
        .WithFields({{"partition_key", partition_key_},
                     {"limit", limit},
                     {"exclusive_start_key", exclusive_start_key_ ? exclusive_start_key_->dump() : std::string()},
                     {"start_key", start_key_}})
        .Trace("Performing DynamoDB query");
  }
  auto answer = store_->svc_->Call(scan_ctx_, "Query", input);
  if (!answer) {
    err_ = store_->failed(scan_ctx_, answer.error(), partition_key_, "query", "query", "query");
    return;
  }
  store_->countCapacity(*answer, "Query");
  auto items = answer->find("Items");
  items_ = items != answer->end() && items->is_array() ? std::move(*items) : json::array();
  auto last = answer->find("LastEvaluatedKey");
  last_evaluated_key_.reset();
  // A missing or empty LastEvaluatedKey marks the last page; Next then stops at its end, and
  // isInRange sees no upper bound.
  if (last != answer->end() && last->is_object() && !last->empty()) last_evaluated_key_ = std::move(*last);
  curr_entry_idx_ = 0;
}

void EntriesIterator::doubleAndCapLimit() {
  const int64_t scan_limit = store_->params_.scan_limit > 0 ? store_->params_.scan_limit : kDefaultScanLimit;
  // Pages grow as a scan proves to be long: from 100 with a scan limit of 1000 they go to 200,
  // 400, 800 and then 1000. A caller who wants a few entries pays for a small page only.
  limit_ = std::min(limit_ * 2, scan_limit);
}

bool EntriesIterator::Next() {
  if (err_) return false;
  // A loop and not a single test, because DynamoDB may return an empty page that still has a
  // LastEvaluatedKey.
  while (curr_entry_idx_ == items_.size()) {
    if (!last_evaluated_key_) return false;
    exclusive_start_key_ = std::move(*last_evaluated_key_);
    // Cleared at once, because runQuery leaves it alone when it fails, and isInRange would then
    // read a moved-from key.
    last_evaluated_key_.reset();
    doubleAndCapLimit();
    runQuery(limit_);
    if (err_) return false;
  }
  const json& item = items_[curr_entry_idx_];
  auto key = DecodeBinary(item, kItemKey);
  if (!key) {
    // The position stays on the bad item and the error sticks, so the scan ends here instead of
    // skipping an entry unnoticed. The previous entry_ is replaced only after key and value have
    // both been decoded.
    err_ = key.error();
    return false;
  }
  auto value = DecodeBinary(item, kItemValue);
  if (!value) {
    err_ = value.error();
    return false;
  }
  entry_ = kv::Entry{.partition_key = partition_key_, .key = *std::move(key), .value = *std::move(value)};
  has_entry_ = true;
  ++curr_entry_idx_;
  return true;
}

// Tells whether the loaded page is the one to search for key. Its span runs from just after
// exclusive_start_key_, or from start_key_ on a first page, up to and including
// last_evaluated_key_. If the page before ended at "f" and this one ends at "m", then "g" and "m"
// are in range, but "f" and "n" are not. string_view compares chars as unsigned bytes, which is
// also how DynamoDB sorts binary keys.
bool EntriesIterator::isInRange(std::string_view key) {
  if (exclusive_start_key_) {
    auto after = DecodeBinary(*exclusive_start_key_, kItemKey);
    if (!after || key <= *after) return false;
  } else if (key < start_key_) {
    return false;
  }
  if (last_evaluated_key_) {
    auto last = DecodeBinary(*last_evaluated_key_, kItemKey);
    if (!last || key > *last) return false;
  }
  return true;
}

// Moves to the first entry at or above key, in either direction; the caller then reads it with
// Next. Within the loaded page this costs no request.
void EntriesIterator::SeekGE(std::string_view key) {
  if (isInRange(key)) {
    // The first item of the page whose key is at or above key.
    size_t lo = 0;
    size_t hi = items_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      auto item_key = DecodeBinary(items_[mid], kItemKey);
      if (!item_key) {
        if (!err_) err_ = item_key.error();
        return;
      }
      // Items below lo are smaller than key and those from hi on are not. With keys "b", "d" and
      // "f", seeking "c" ends at index 1, and seeking "z" on a last page ends at 3, where Next
      // reports the end.
      if (std::string_view(*item_key) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    curr_entry_idx_ = lo;
    return;
  }
  // A closed or failed iterator stays so; querying for it would be wasted.
  if (err_) return;
  // The new start key replaces the scan's original one, so a seek can also go back before it. The
  // old page marker has to go, or the query would resume behind it and miss entries between key
  // and that point. An empty key starts at the beginning of the partition.
  start_key_ = std::string(key);
  exclusive_start_key_.reset();
  runQuery(limit_);
}

void RegisterDriver(DriverRegistry& registry) {
  // Registers the counters at start-up, so they exist before a store is opened.
  DefaultMetrics();
  registry.Register(kDriverName, std::make_shared<Driver>());
}

}  // namespace vexmor::kv::dynamodb
