/*
 * Opens a Cosmos DB container as a key-value store and translates reads, writes, deletes and scans
 * into REST calls. Open checks the settings, picks key or token authorisation, creates the
 * database before the container and hands the client to the new Store. A point operation checks
 * its keys, encodes the partition, hashes the key into the document id and builds its request with
 * DocumentCall; a failure normally goes through convertError, which turns HTTP statuses into store
 * errors. The service decides conditional writes, so no write here reads first. Scan starts an
 * EntriesIterator that shares ownership of the Store.
 */
#include "pkg/kv/cosmosdb/cosmosdb.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "pkg/kv/cosmosdb/encoding.h"
#include "platform/azure/identity.h"
#include "platform/cosmos/auth.h"
#include "platform/httpclient/client.h"

namespace vexmor::kv::cosmosdb {

namespace {

using nlohmann::json;

// Must name the member that DocumentJSON writes the encoded partition to; the service compares
// that member with the partition key header of the request.
constexpr std::string_view kPartitionKeyPath = "/partitionKey";

// The document as stored; its members in this order.
std::string DocumentJSON(std::string_view encoded_partition, std::string_view id, std::string_view key,
                         std::string_view value) {
  // Base32 text needs no JSON escaping.
  return fmt::format(R"({{"partitionKey":"{}","id":"{}","key":"{}","value":"{}"}})", encoded_partition, id,
                     EncodeB32(key), EncodeB32(value));
}

// An empty Error tests false, so callers return early only on failure. When both keys are empty,
// the partition key is the one reported.
Error CheckKeys(std::string_view partition_key, std::string_view key) {
  if (partition_key.empty()) return ErrMissingPartitionKey;
  if (key.empty()) return ErrMissingKey;
  return {};
}

// The link goes into the signature unescaped while the path goes on the wire escaped: database "my
// db" gives "dbs/my db" here and "/dbs/my%20db" from DatabasePath. Swapping the two breaks names
// that need escaping.
std::string DatabaseLink(std::string_view database) { return fmt::format("dbs/{}", database); }
std::string DatabasePath(std::string_view database) {
  return fmt::format("/dbs/{}", httpclient::PathSegmentEscape(database));
}

// Fails when the credential cannot be built from the key, before any request is made.
Result<Authorizer> KeyAuthorizer(std::string_view key) {
  auto cred = cosmos::KeyCredential::New(key);
  if (!cred) return Fail(cred.error());
  // A std::function copies its target along with itself; through the shared pointer the copies use
  // one credential instead of duplicating the key.
  auto shared = std::make_shared<const cosmos::KeyCredential>(*std::move(cred));
  return Authorizer(
      [shared](const Context&, std::string_view verb, std::string_view type, std::string_view link,
               std::string_view date) -> Result<std::string> { return shared->Authorization(verb, type, link, date); });
}

// Without an account key requests carry a Microsoft Entra token of the platform's default chain,
// for the scope of the account's scheme and host.
Result<Authorizer> TokenAuthorizer(std::string_view endpoint, std::shared_ptr<httpclient::Doer> doer,
                                   std::shared_ptr<clock::Clock> clock) {
  auto account = httpclient::ParseURL(endpoint);
  if (!account || account->host.empty()) return Fail(errors::New("the endpoint is not a URL"));
  auto token = azure::NewDefaultAzureCredential(fmt::format("{}://{}/.default", account->scheme, account->host),
                                                std::move(doer), std::move(clock));
  if (!token) return Fail(token.error());
  return Authorizer([token = *std::move(token)](const Context& ctx, std::string_view, std::string_view,
                                                std::string_view, std::string_view) -> Result<std::string> {
    // The token is asked for on each signing, under the context of that call, so a retry does not
    // reuse a token string captured when the store was opened.
    auto got = token(ctx);
    if (!got) return Fail(got.error());
    // The whole text is escaped, its own "=" and "&" included, so the header value begins
    // "type%3Daad%26ver%3D1.0%26sig%3D".
    return httpclient::QueryEscape("type=aad&ver=1.0&sig=" + *got);
  });
}

Result<httpclient::URL> ParseEndpoint(std::string_view endpoint) {
  auto url = httpclient::ParseURL(endpoint);
  if (!url) return Fail(url.error());
  // A text can parse as a URL and still be unusable here, for example with another scheme or
  // without a host. The message quotes the endpoint only in its redacted form.
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Fail(errors::Errorf("endpoint {} is not an http or https URL", httpclient::RedactURL(endpoint)));
  }
  return url;
}

// Creates without looking first and takes 409 as "already there", so two programs opening at once
// both succeed. It also makes the default retry harmless: if the first attempt landed and its
// answer was lost, the second gets 409. A network failure has status -1 and is returned.
Error getOrCreateDatabase(const Context& ctx, Client& client, const kvparams::CosmosDB& settings) {
  Call call{.method = "POST",
            .resource_type = "dbs",
            .resource_link = "",
            .path = "/dbs",
            .header = {},
            .body = json{{"id", settings.database}}.dump()};
  auto answer = client.Do(ctx, call);
  if (!answer && StatusOf(answer.error()) != 409) return errors::Wrap(answer.error(), "creating database");
  return {};
}

Error getOrCreateContainer(const Context& ctx, Client& client, const kvparams::CosmosDB& settings) {
  const json body = {
      {"id", settings.container},
      {"partitionKey", {{"paths", json::array({kPartitionKeyPath})}, {"kind", "Hash"}, {"version", 2}}},
      // Every member but the value is indexed, so that keys can be ordered and compared.
      {"indexingPolicy",
       {{"automatic", false},
        {"indexingMode", "Consistent"},
        {"includedPaths", json::array({{{"path", "/*"}}})},
        {"excludedPaths", json::array({{{"path", "/value/?"}}})}}},
  };
  // The new container is an entry in the feed of its database, so the signature covers the link of
  // the database, not that of the container.
  Call call{.method = "POST",
            .resource_type = "colls",
            .resource_link = DatabaseLink(settings.database),
            .path = DatabasePath(settings.database) + "/colls",
            .header = {},
            .body = body.dump()};
  // Zero or less sends neither header and leaves the throughput to the service. A throughput of
  // 4000 goes out as {"maxThroughput":4000} with autoscale and as plain "4000" without.
  if (settings.throughput > 0) {
    if (settings.autoscale) {
      call.header.Set("x-ms-cosmos-offer-autopilot-settings", json{{"maxThroughput", settings.throughput}}.dump());
    } else {
      call.header.Set("x-ms-offer-throughput", std::to_string(settings.throughput));
    }
  }
  auto answer = client.Do(ctx, call);
  // An existing container is used as it is, whatever its settings.
  if (!answer && StatusOf(answer.error()) != 409) return errors::Wrap(answer.error(), "creating container");
  return {};
}

}  // namespace

std::shared_ptr<httpclient::Doer> DefaultHTTPClient() {
  // Initialised once, on the first call, even when threads race for it. SSL_CERT_FILE is read at
  // that moment, so changing it later has no effect on this process.
  static const std::shared_ptr<httpclient::Doer> client = [] {
    httpclient::ClientOptions options;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) options.ca_file = file;
    return httpclient::NewClient(options);
  }();
  return client;
}

// The settings are checked in a fixed order and before any request, so an incomplete configuration
// fails the same way whether or not the service can be reached.
Result<std::shared_ptr<kv::Store>> Driver::Open(const Context& ctx, const kvparams::Config& config) {
  if (!config.cosmosdb) return Fail(MissingSettings(kDriverName));
  const kvparams::CosmosDB& settings = *config.cosmosdb;
  if (settings.endpoint.empty()) return Fail(errors::Wrap(ErrDriverConfiguration, "missing endpoint"));
  if (settings.database.empty()) return Fail(errors::Wrap(ErrDriverConfiguration, "missing database"));
  if (settings.container.empty()) return Fail(errors::Wrap(ErrDriverConfiguration, "missing container"));

  const auto logger = logging::FromContext(ctx).WithField("store", std::string(kDriverName));
  logger.Infof("CosmosDB: connecting to {}", httpclient::RedactURL(settings.endpoint));

  // The three empty members are filled by the branch taken below; retry_delay and max_retry_delay
  // keep the defaults of ClientConfig.
  ClientConfig client_config{
      .endpoint = {},
      .authorize = {},
      .doer = {},
      .clock = options_.clock,
      .max_retries = options_.max_retries,
      .request_timeout = options_.request_timeout,
  };
  // The presence of a key alone selects the kind of authorisation. The key is examined before the
  // endpoint, so when both are bad the error is the "creating key" one.
  if (!settings.key.empty()) {
    auto authorize = KeyAuthorizer(settings.key);
    if (!authorize) return Fail(errors::Wrap(authorize.error(), "creating key"));
    auto endpoint = ParseEndpoint(settings.endpoint);
    if (!endpoint) return Fail(errors::Wrap(endpoint.error(), "creating client using access key"));
    client_config.endpoint = *std::move(endpoint);
    client_config.authorize = *std::move(authorize);
    client_config.doer = settings.client ? settings.client : DefaultHTTPClient();
  } else {
    auto authorize = TokenAuthorizer(settings.endpoint, DefaultHTTPClient(), options_.clock);
    if (!authorize) return Fail(errors::Wrap(authorize.error(), "default creds"));
    auto endpoint = ParseEndpoint(settings.endpoint);
    if (!endpoint) return Fail(errors::Wrap(endpoint.error(), "creating client with default creds"));
    client_config.endpoint = *std::move(endpoint);
    client_config.authorize = *std::move(authorize);
    client_config.doer = DefaultHTTPClient();
  }
  auto client = std::make_shared<Client>(std::move(client_config));

  // The order matters: the container is created under the path of the database, which has to exist
  // by then.
  if (Error err = getOrCreateDatabase(ctx, *client, settings)) return Fail(err);
  if (Error err = getOrCreateContainer(ctx, *client, settings)) return Fail(err);
  return std::make_shared<Store>(std::move(client), settings.database, settings.container, settings.strong_consistency,
                                 logger);
}

Store::Store(std::shared_ptr<Client> client, std::string database, std::string container, bool strong_consistency,
             logging::Logger logger)
    : client_(std::move(client)),
      database_(std::move(database)),
      container_(std::move(container)),
      // Strong would refuse every write on an account with weaker default consistency.
      consistency_level_(strong_consistency ? "BoundedStaleness" : "Session"),
      logger_(std::move(logger)) {}

// With an empty id the call addresses the document feed, for creates and upserts; otherwise one
// document. For database "d", container "c" and id "x" the link is "dbs/d/colls/c/docs/x", and
// with no id "dbs/d/colls/c", although the path still ends in "/docs". Conditional writers must
// clear idempotent on the result themselves.
Call Store::DocumentCall(std::string method, std::string_view encoded_partition, std::string_view id) const {
  const std::string container_link = fmt::format("{}/colls/{}", DatabaseLink(database_), container_);
  const std::string container_path =
      fmt::format("{}/colls/{}", DatabasePath(database_), httpclient::PathSegmentEscape(container_));
  Call call{.method = std::move(method),
            .resource_type = "docs",
            .resource_link = id.empty() ? container_link : fmt::format("{}/docs/{}", container_link, id),
            .path = id.empty() ? container_path + "/docs"
                               : fmt::format("{}/docs/{}", container_path, httpclient::PathSegmentEscape(id)),
            .header = {},
            .body = std::nullopt,
            .idempotent = true};
  // The header holds a JSON array with one string. The partition must already be base32 text, as
  // it is inserted without JSON escaping.
  call.header.Set("x-ms-documentdb-partitionkey", fmt::format(R"(["{}"])", encoded_partition));
  return call;
}

void Store::logOperation(const Context& ctx, std::string_view op, std::string_view encoded_partition,
                         std::string_view id) const {
  // Returns before the fields are built, so ordinary requests do not pay for their strings. What
  // is logged is the encoded partition and the hashed id, not the key or the value.
  if (!logger_.IsDebugging()) return;
  logger_.WithContext(ctx)
      .WithFields({{"store", std::string(kDriverName)},
                   {"op", std::string(op)},
                   {"partition_key", std::string(encoded_partition)},
                   {"id", std::string(id)}})
      .Debug("cosmosdb operation");
}

// Expects the raw partition key and encodes it for the log itself, unlike logOperation, which
// wants it encoded already. Failures without a mapping, network errors with status -1 among them,
// come back as the original error and are logged as warnings.
Error Store::convertError(const Context& ctx, std::string_view op, std::string_view partition_key, std::string_view id,
                          const Error& err) const {
  if (!err) return {};
  const int status = StatusOf(err);
  Error result = err;
  std::string mapped = "unmapped";
  logging::Level level = logging::Level::Warn;
  // A missing key or a lost race is ordinary for callers, hence the lower levels. 409 comes from
  // creating an id that exists and 412 from an If-Match that no longer holds; both mean the
  // condition failed.
  switch (status) {
    case 404: result = ErrKeyNotFound, mapped = "ErrNotFound", level = logging::Level::Debug; break;
    case 409:
    case 412: result = ErrPredicateFailed, mapped = "ErrPredicateFailed", level = logging::Level::Info; break;
    case 429: result = ErrSlowDown, mapped = "ErrSlowDown"; break;
    default: break;
  }
  // Looked up in err, not in result: after mapping, result is a plain store error without the code
  // and activity id of the answer.
  const auto* answer = errors::As<ResponseError>(err);
  logging::Fields fields = {{"store", std::string(kDriverName)},
                            {"op", std::string(op)},
                            {"partition_key", EncodeB32(partition_key)},
                            {"id", std::string(id)},
                            {"status_code", status},
                            {"error_code", answer != nullptr ? answer->ErrorCode : std::string()},
                            {"mapped_to", mapped}};
  if (answer != nullptr && !answer->ActivityID.empty()) fields["activity_id"] = answer->ActivityID;
  logger_.WithContext(ctx).WithFields(fields).WithError(err).Log(level, "cosmosdb request failed");
  return result;
}

// Reads the document by its id, decodes the value and returns it with the ETag, which SetIf and
// DeleteIf later send back as If-Match.
Result<ValueWithPredicate> Store::Get(const Context& ctx, std::string_view partition_key, std::string_view key) {
  if (Error err = CheckKeys(partition_key, key)) return Fail(err);
  const std::string pk = EncodeB32(partition_key);
  const std::string id = hashID(key);
  logOperation(ctx, "Get", pk, id);
  auto answer = client_->Do(ctx, DocumentCall("GET", pk, id));
  if (!answer) return Fail(convertError(ctx, "Get", partition_key, id, answer.error()));
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // either, so the next check covers both cases.
  auto doc = json::parse(answer->body, nullptr, false);
  if (!doc.is_object()) return Fail(errors::New("cannot decode the stored document: not a JSON object"));
  std::string encoded_value;
  // An absent or null value is read as an empty one; any other type that is not a string is an
  // error.
  if (auto v = doc.find("value"); v != doc.end() && !v->is_null()) {
    if (!v->is_string()) return Fail(errors::New("cannot decode the stored document: value is not a string"));
    encoded_value = v->get<std::string>();
  }
  auto value = DecodeB32(encoded_value);
  if (!value) return Fail(value.error());
  std::string etag = answer->header.Get("ETag");
  // The ETag header comes first; the _etag member of the document stands in when the answer has no
  // such header.
  if (etag.empty()) {
    if (auto e = doc.find("_etag"); e != doc.end() && e->is_string()) etag = e->get<std::string>();
  }
  return ValueWithPredicate{*std::move(value), Predicate::Bytes(std::move(etag))};
}

Error Store::Set(const Context& ctx, std::string_view partition_key, std::string_view key,
                 std::optional<std::string_view> value) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  // Only an absent value is refused. An empty string is a legal value and is stored as empty text.
  if (!value) return ErrMissingValue;
  const std::string pk = EncodeB32(partition_key);
  const std::string id = hashID(key);
  logOperation(ctx, "Set", pk, id);
  // Posts to the feed, so the id travels in the body. The upsert header makes the service replace
  // an existing document; without it a second Set of a key would answer 409 and surface as
  // ErrPredicateFailed. Sending the same document twice leaves the same value, so the call stays
  // idempotent.
  Call call = DocumentCall("POST", pk, "");
  call.header.Set("x-ms-documentdb-is-upsert", "True");
  call.header.Set("x-ms-consistency-level", consistency_level_);
  call.body = DocumentJSON(pk, id, key, *value);
  auto answer = client_->Do(ctx, call);
  return answer ? Error() : convertError(ctx, "Set", partition_key, id, answer.error());
}

// The kind of predicate picks the request: none creates with POST, conditional-exists patches the
// value, and an ETag replaces the document with PUT. A failed condition comes back as
// ErrPredicateFailed in all three.
Error Store::SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                   std::optional<std::string_view> value, const Predicate& predicate) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  if (!value) return ErrMissingValue;
  const std::string pk = EncodeB32(partition_key);
  const std::string id = hashID(key);
  logOperation(ctx, "SetIf", pk, id);

  if (predicate.IsNone()) {
    // Creation fails on an existing id (409).
    Call call = DocumentCall("POST", pk, "");
    call.header.Set("x-ms-consistency-level", consistency_level_);
    call.body = DocumentJSON(pk, id, key, *value);
    // If a create landed but its answer was lost, a resend would meet its own document, get 409
    // and report ErrPredicateFailed for a write that succeeded.
    call.idempotent = false;
    auto answer = client_->Do(ctx, call);
    return answer ? Error() : convertError(ctx, "SetIf(create)", partition_key, id, answer.error());
  }
  if (predicate.IsConditionalExists()) {
    // A partial update of the value fails on a missing document instead of creating it.
    Call call = DocumentCall("PATCH", pk, id);
    call.idempotent = false;
    call.header.Set("x-ms-consistency-level", consistency_level_);
    call.header.Set("Content-Type", "application/json_patch+json");
    call.body =
        json{{"operations", json::array({{{"op", "replace"}, {"path", "/value"}, {"value", EncodeB32(*value)}}})}}
            .dump();
    auto answer = client_->Do(ctx, call);
    if (answer) return {};
    // Handled before convertError, which would log this 404 at debug level as a missing key. Here
    // it means that the condition failed, so it is logged as such at info level.
    if (StatusOf(answer.error()) == 404) {
      logger_.WithContext(ctx)
          .WithFields({{"store", std::string(kDriverName)},
                       {"op", "SetIf(conditional-exists)"},
                       {"partition_key", pk},
                       {"id", id},
                       {"status_code", 404},
                       {"mapped_to", "ErrPredicateFailed"}})
          .WithError(answer.error())
          .Info("cosmosdb conditional-exists patch on missing item");
      return ErrPredicateFailed;
    }
    return convertError(ctx, "SetIf(conditional-exists)", partition_key, id, answer.error());
  }
  // The ETag read by Get. A replace, unlike an upsert, never brings back a document deleted since:
  // the key must still exist.
  Call call = DocumentCall("PUT", pk, id);
  call.idempotent = false;
  call.header.Set("x-ms-consistency-level", consistency_level_);
  // The pointer is dereferenced unchecked, which relies on the two branches above having returned
  // for the predicates that carry no bytes. A new kind of predicate needs its own branch before
  // this point.
  call.header.Set("If-Match", *predicate.AsBytes());
  call.body = DocumentJSON(pk, id, key, *value);
  auto answer = client_->Do(ctx, call);
  if (answer) return {};
  Error err = convertError(ctx, "SetIf(if-match)", partition_key, id, answer.error());
  // A stale ETag answers 412, which convertError has mapped already; a document deleted since
  // answers 404 and is turned into the same error here.
  return errors::Is(err, ErrKeyNotFound) ? ErrPredicateFailed : err;
}

// Deleting a missing key succeeds. That also suits the retry policy: when the first attempt
// removed the document and its answer was lost, the retry gets 404 and still reports success.
Error Store::Delete(const Context& ctx, std::string_view partition_key, std::string_view key) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  const std::string pk = EncodeB32(partition_key);
  const std::string id = hashID(key);
  logOperation(ctx, "Delete", pk, id);
  auto answer = client_->Do(ctx, DocumentCall("DELETE", pk, id));
  if (answer) return {};
  Error err = convertError(ctx, "Delete", partition_key, id, answer.error());
  return errors::Is(err, ErrKeyNotFound) ? Error() : err;
}

Error Store::DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                      const Predicate& predicate) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  // A predicate that demands absence cannot hold for a key to be deleted, so this fails without
  // asking the service.
  if (predicate.IsNone()) return ErrPredicateFailed;
  const std::string pk = EncodeB32(partition_key);
  const std::string id = hashID(key);
  logOperation(ctx, "DeleteIf", pk, id);
  Call call = DocumentCall("DELETE", pk, id);
  call.header.Set("x-ms-consistency-level", consistency_level_);
  call.idempotent = false;
  // Conditional-exists has no bytes and sends no If-Match: the 404 for a missing document is the
  // whole test, mapped to ErrPredicateFailed below.
  if (const std::string* etag = predicate.AsBytes()) call.header.Set("If-Match", *etag);
  auto answer = client_->Do(ctx, call);
  if (answer) return {};
  Error err = convertError(ctx, "DeleteIf", partition_key, id, answer.error());
  return errors::Is(err, ErrKeyNotFound) ? ErrPredicateFailed : err;
}

Result<std::unique_ptr<kv::EntriesIterator>> Store::Scan(const Context& ctx, std::string_view partition_key,
                                                         const ScanOptions& options) {
  if (partition_key.empty()) return Fail(ErrMissingPartitionKey);
  // The limit is 2147483647; one more is refused before any request.
  if (options.batch_size > std::numeric_limits<int32_t>::max()) return Fail(ErrBatchSizeTooBig);
  // Below 0 the service knows only -1, its dynamic page size; other values ask for no size.
  const int64_t batch_size = options.batch_size < 0 ? -1 : options.batch_size;
  // shared_from_this lets the iterator keep the store alive after the caller drops it. It requires
  // a Store owned by a shared_ptr, as Open creates it, and throws std::bad_weak_ptr otherwise.
  auto it = std::make_unique<EntriesIterator>(shared_from_this(), ctx, std::string(partition_key), options.key_start,
                                              batch_size);
  // The first page is fetched here with the start key included, so a failing query is reported by
  // Scan itself. runQuery returns the raw failure, hence the conversion.
  if (Error err = it->runQuery(true)) return Fail(convertError(ctx, "Scan", partition_key, "", err));
  return it;
}

void RegisterDriver(DriverRegistry& registry) { registry.Register(kDriverName, std::make_shared<Driver>()); }

}  // namespace vexmor::kv::cosmosdb
