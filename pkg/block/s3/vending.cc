// Short-lived credentials scoped to a list of objects of one bucket, by assuming the configured
// role with an inline session policy.

#include <fmt/format.h>

#include "pkg/block/s3/adapter.h"
#include "pkg/logging/logging.h"
#include "platform/gojson/gojson.h"

namespace vexmor::block::s3 {

namespace {

// STS refuses to assume a role for less than 15 minutes.
constexpr std::chrono::minutes kMinVendingDuration{15};
constexpr std::chrono::hours kDefaultVendingDuration{1};

// Puts ErrS3 among the causes, so callers can match the kind of error whatever its text.
Error S3Error(const std::string& text) { return errors::WithCauses(ErrS3.Message() + ": " + text, {ErrS3}); }

void WriteList(gojson::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& item : items) w.String(item);
  w.EndArray();
}

}  // namespace

// In an IAM policy "*" and "?" are wildcards and "$" starts a variable; the form ${*} stands for
// the plain character. "a*b?" becomes "a${*}b${?}". Going through the input once keeps the added
// "$" from being escaped again.
std::string escapeIAMPolicyLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '$' || c == '*' || c == '?') {
      out += "${";
      out += c;
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> buildTablePolicy(const std::string& bucket, const std::vector<std::string>& keys, AccessMode mode) {
  std::vector<std::string> actions{"s3:GetObject"};
  if (mode == AccessModeReadWrite) {
    actions.insert(actions.end(),
                   {"s3:PutObject", "s3:DeleteObject", "s3:AbortMultipartUpload", "s3:ListMultipartUploadParts"});
  }
  std::vector<std::string> resources, prefixes;
  for (std::string key : keys) {
    // One leading slash is dropped, so "/t/a" and "t/a" give the same resource.
    if (key.starts_with('/')) key.erase(0, 1);
    const std::string escaped = escapeIAMPolicyLiteral(key);
    if (escaped.ends_with('/')) {
      // The star is added after escaping, so it stays a wildcard while stars inside the key do
      // not.
      resources.push_back(fmt::format("arn:aws:s3:::{}/{}*", bucket, escaped));
      prefixes.push_back(escaped + "*");
    } else {
      resources.push_back(fmt::format("arn:aws:s3:::{}/{}", bucket, escaped));
    }
  }
  gojson::Writer w;
  // Policy variables such as ${*} need this version of the policy language; under the older one
  // they would be read as plain text.
  w.BeginObject().Key("Version").String("2012-10-17").Key("Statement").BeginArray();
  w.BeginObject().Key("Effect").String("Allow").Key("Action");
  WriteList(w, actions);
  w.Key("Resource");
  WriteList(w, resources);
  w.EndObject();
  // Listing is granted on the bucket, not on objects, so it needs a statement of its own, with the
  // condition limiting it to the prefixes. Without a prefix key it is left out.
  if (!prefixes.empty()) {
    w.BeginObject().Key("Effect").String("Allow").Key("Action");
    WriteList(w, {"s3:ListBucket"});
    w.Key("Resource");
    WriteList(w, {fmt::format("arn:aws:s3:::{}", bucket)});
    w.Key("Condition").BeginObject().Key("StringLike").BeginObject().Key("s3:prefix");
    WriteList(w, prefixes);
    w.EndObject().EndObject().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

Result<std::map<std::string, std::string>> Adapter::GetStorageCredentials(const Context& ctx,
                                                                          const std::vector<ObjectPointer>& objs,
                                                                          AccessMode mode) {
  if (!sts_client_ || !credentials_vending_) return Fail(ErrOperationNotSupported);
  if (objs.empty()) return Fail(S3Error("no objects to vend credentials for"));
  std::string bucket;
  std::vector<std::string> keys;
  for (const auto& obj : objs) {
    auto addr = extractParamsFromObj(obj);
    if (!addr) return Fail(addr.error());
    // Each round adds a key, so an empty list marks the first object. It sets the bucket the
    // others must match.
    if (keys.empty()) {
      bucket = addr->bucket;
    } else if (addr->bucket != bucket) {
      return Fail(S3Error(fmt::format("all objects must share a bucket ({} != {})", gojson::Quote(addr->bucket),
                                      gojson::Quote(bucket))));
    }
    std::string key = addr->key;
    // buildTablePolicy tells a prefix from an object by the trailing slash, so a slash missing
    // from the resolved key is put back.
    if (obj.Identifier.ends_with('/') && !key.ends_with('/')) key += '/';
    keys.push_back(std::move(key));
  }
  auto policy = buildTablePolicy(bucket, keys, mode);
  if (!policy) return Fail(errors::Wrap(policy.error(), "build session policy"));

  const auto& vending = *credentials_vending_;
  const auto log = logging::FromContext(ctx);
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
  log.WithFields({{"role_arn", vending.RoleARN},
                  {"bucket", bucket},
                  {"keys", joined},
                  {"mode", mode == AccessModeReadWrite ? "read-write" : "read"},
                  {"session_policy", *policy}})
      .Debug("Vending scoped storage credentials with inline session policy");

  std::chrono::nanoseconds duration = vending.SessionDuration;
  // The default is applied before the minimum: 0 becomes 1 hour, 5 minutes become 15, and 2 hours
  // stay as they are. There is no upper limit here.
  if (duration <= std::chrono::nanoseconds::zero()) duration = kDefaultVendingDuration;
  if (duration < kMinVendingDuration) {
    log.WithFields({{"configured", duration}, {"minimum", std::chrono::nanoseconds(kMinVendingDuration)}})
        .Warn("Credentials vending session_duration below STS minimum; clamping");
    duration = kMinVendingDuration;
  }
  auto out = sts_client_->AssumeRole(
      ctx, {.RoleArn = vending.RoleARN,
            .RoleSessionName = "vexmor-iceberg-vending",
            .Policy = *policy,
            .DurationSeconds = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()),
            .ExternalId = vending.ExternalID});
  if (!out) return Fail(errors::Wrap(out.error(), "assume role for credentials vending"));
  if (!out->Credentials) return Fail(S3Error("empty STS response"));
  const auto& creds = *out->Credentials;
  if (creds.AccessKeyId.empty() || creds.SecretAccessKey.empty()) {
    return Fail(S3Error("STS returned incomplete credentials"));
  }

  // Fetched for its settings: the region and endpoint handed out should be those of the bucket.
  auto client = clients_->Get(ctx, bucket);
  std::map<std::string, std::string> result{{"s3.access-key-id", creds.AccessKeyId},
                                            {"s3.secret-access-key", creds.SecretAccessKey},
                                            {"s3.session-token", creds.SessionToken},
                                            {"client.region", client->Region()}};
  // Written as milliseconds since the Unix epoch in decimal: 1000 seconds after it gives
  // "1000000". Without an expiration the entry is left out.
  if (creds.Expiration) {
    result["s3.session-token-expires-at-ms"] = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(creds.Expiration->time_since_epoch()).count());
  }
  // An endpoint set for vending wins over the client's own. If both are empty, the entry is left
  // out and the receiver uses its default.
  const std::string endpoint = !vending.Endpoint.empty() ? vending.Endpoint : client->Config().Endpoint;
  if (!endpoint.empty()) result["s3.endpoint"] = endpoint;
  if (client->Config().ForcePathStyle) result["s3.path-style-access"] = "true";
  return result;
}

}  // namespace vexmor::block::s3
