// The S3 client table of the "aws" module, over the storage adapter's S3 client.

#include <algorithm>

#include "pkg/actions/lua/storage/aws/aws.h"
#include "pkg/actions/lua/storage/aws/internal.h"
#include "pkg/actions/lua/util/push.h"
#include "pkg/block/reader.h"
#include "pkg/block/s3/client.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::storage::aws {
namespace {

namespace s3 = block::s3;

// What an answer document costs while it is parsed, per byte of its text: the text, the parser's
// own copy and a node of 64 bytes for every 4-byte empty element.
constexpr size_t kAnswerCostPerByte = 18;
// What one listing entry costs natively: its map of up to five members and its slot in the list.
constexpr size_t kListingEntryCost = sizeof(util::Map) + 5 * util::kMapEntryCost + sizeof(util::Value);

// A client as the default configuration makes it, with the table's key pair (no session token)
// and region; an endpoint also means path-style addressing. The endpoint is the script's choice,
// so an answer document is read only while its parse fits what the state may still allocate.
Result<s3::Client> NewClient(lua_State* L) {
  const Settings settings = Settings::Of(L);
  std::string region = settings.region;
  if (region.empty()) {
    auto fallback = DefaultRegion();
    if (!fallback) return Fail(fallback.error());
    region = *fallback;
  }
  static const auto http = s3::NewHTTPClient(false);
  auto config = std::make_shared<s3::ClientConfig>();
  config->Region = region;
  config->Endpoint = settings.endpoint;
  config->ForcePathStyle = !settings.endpoint.empty();
  config->Credentials = vexmor::aws::StaticProvider({settings.access_key_id, settings.secret_access_key, ""});
  config->HTTP = http;
  config->MaxAnswerBytes = luart::State::Of(L).memory_headroom() / kAnswerCostPerByte;
  return s3::Client(config, region);
}

bool IsNotFound(const Error& err) {
  const auto* se = errors::As<s3::ServiceError>(err);
  return se != nullptr && (se->Code == "NoSuchKey" || se->Code == "NoSuchBucket");
}

const Context& HookContext(lua_State* L) { return luart::State::Of(L).context(); }

Result<int> GetObject(lua_State* L) {
  const std::string_view bucket = CheckString(L, 1);
  const std::string_view key = CheckString(L, 2);
  auto client = NewClient(L);
  if (!client) return Fail(client.error());
  auto out = client->GetObject(HookContext(L), std::string(bucket), std::string(key), "", "");
  if (!out && IsNotFound(out.error())) {
    lua_pushliteral(L, "");
    lua_pushboolean(L, 0);
    return 2;
  }
  if (!out) return Fail(out.error());
  // The text is copied into the state while it is alive: an object larger than what the state may
  // still allocate could never reach the script, and the peer may declare or stream any length.
  auto data = block::ReadAll(*out->Body, luart::State::Of(L).memory_headroom());
  out->Body.reset();
  if (!data) return Fail(data.error());
  if (auto r = util::DeepPush(L, *data); !r) return r;
  lua_pushboolean(L, 1);
  return 2;
}

Result<int> PutObject(lua_State* L) {
  const std::string_view bucket = CheckString(L, 1);
  const std::string_view key = CheckString(L, 2);
  const std::string_view data = CheckString(L, 3);
  auto client = NewClient(L);
  if (!client) return Fail(client.error());
  block::StringReader body{std::string(data)};
  auto out = client->PutObject(HookContext(L), std::string(bucket), std::string(key), body,
                               static_cast<int64_t>(data.size()), {});
  if (!out) return Fail(out.error());
  return 0;
}

Result<int> DeleteObject(lua_State* L) {
  const std::string_view bucket = CheckString(L, 1);
  const std::string_view key = CheckString(L, 2);
  auto client = NewClient(L);
  if (!client) return Fail(client.error());
  if (Error err = client->DeleteObject(HookContext(L), std::string(bucket), std::string(key))) return Fail(err);
  return 0;
}

Result<int> ListObjects(lua_State* L) {
  const std::string_view bucket = CheckString(L, 1);
  const std::string_view prefix = OptionalString(L, 2);
  const std::string_view token = OptionalString(L, 3);
  const std::string_view delimiter = lua_isnone(L, 4) ? "/" : CheckString(L, 4);
  const s3::ListV2Input input{.Prefix = std::string(prefix),
                              .Delimiter = std::string(delimiter),
                              .StartAfter = {},
                              .ContinuationToken = std::string(token),
                              .MaxKeys = std::nullopt};
  auto client = NewClient(L);
  if (!client) return Fail(client.error());
  auto page = client->ListObjectsV2(HookContext(L), std::string(bucket), input);
  if (!page) return Fail(page.error());
  // The entries are built beside the page, each a map of up to five members: a page of many empty
  // elements is refused before it becomes more than the state could take.
  const size_t listed = page->Objects.size() + page->CommonPrefixes.size();
  const size_t held =
      page->Objects.size() * sizeof(s3::ListedObject) + page->CommonPrefixes.size() * sizeof(std::string);
  if (listed > util::RoomBeside(L, held) / kListingEntryCost) return Fail(errors::New("not enough memory"));
  std::vector<util::Map> entries;
  for (const auto& prefix : page->CommonPrefixes) entries.push_back({{"key", prefix}, {"type", "prefix"}});
  for (const auto& object : page->Objects) {
    util::Map entry{{"key", object.Key}, {"type", "object"}, {"etag", object.ETag}};
    if (object.Size) entry["size"] = static_cast<double>(*object.Size);
    if (object.LastModified) {
      entry["last_modified"] =
          text::FormatRFC3339(std::chrono::time_point_cast<text::Time::duration>(*object.LastModified));
    }
    entries.push_back(std::move(entry));
  }
  std::ranges::sort(entries, std::greater<>(), [](const util::Map& e) { return *e.at("key").get_if<std::string>(); });
  util::List results(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  const util::Map listing{{"is_truncated", page->IsTruncated},
                          {"next_continuation_token", page->NextContinuationToken},
                          {"results", std::move(results)}};
  return util::DeepPush(L, listing);
}

// One DeleteObjects request per listing page with objects (the service refuses one that names
// none, and deleting nothing is no failure); per-key failures are collected over all pages, a
// failed request ends the paging.
Result<int> DeleteRecursive(lua_State* L) {
  const std::string_view bucket = CheckString(L, 1);
  const std::string_view prefix = CheckString(L, 2);
  auto client = NewClient(L);
  if (!client) return Fail(client.error());
  const Context& ctx = HookContext(L);
  s3::ListV2Input input;
  input.Prefix = std::string(prefix);
  std::vector<Error> failures;
  for (;;) {
    auto page = client->ListObjectsV2(ctx, std::string(bucket), input);
    if (!page) return Fail(page.error());
    std::vector<std::string> keys;
    for (const auto& object : page->Objects) keys.push_back(object.Key);
    if (!keys.empty()) {
      auto failed = client->DeleteObjects(ctx, std::string(bucket), keys);
      if (!failed) {
        failures.push_back(failed.error());
        break;
      }
      for (const auto& f : *failed) {
        failures.push_back(errors::WithCauses(
            fmt::format("{} '{}', {}", ErrDeleteObjectFailed.Message(), f.Key, f.Message), {ErrDeleteObjectFailed}));
      }
    }
    if (!page->IsTruncated) break;
    input.ContinuationToken = page->NextContinuationToken;
  }
  if (failures.empty()) return 0;
  return Fail(errors::Join(std::move(failures)));
}

}  // namespace

int OpenS3Client(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"get_object", luart::Function<GetObject>},
      {"put_object", luart::Function<PutObject>},
      {"list_objects", luart::Function<ListObjects>},
      {"delete_object", luart::Function<DeleteObject>},
      {"delete_recursive", luart::Function<DeleteRecursive>},
      {nullptr, nullptr},
  };
  return PushClient(L, functions);
}

}  // namespace vexmor::actions::lua::storage::aws
